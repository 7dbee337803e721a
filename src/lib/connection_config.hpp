// The connection parameters shared by the forwarder family, as read from the
// TOML configuration file. Field names keep the file's spelling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/secret.hpp"

namespace osprel {

struct ICEServer {
  std::vector<std::string> URLs;
  std::optional<std::string> Username;
  std::optional<Secret> Credential;

  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

struct ConnectionConfig {
  std::string Type;
  std::string WebRTCMode;
  std::optional<std::string> Address;
  std::optional<std::string> Port;
  std::vector<ICEServer> ICEServers;
  std::optional<bool> Ordered;
  std::optional<bool> ConHost;
  std::optional<bool> Publish;
  std::optional<std::string> PublishType;
  std::optional<std::string> PublishEndpoint;
  std::optional<std::string> PublishAuthType;
  std::optional<Secret> PublishAuthUser;
  std::optional<Secret> PublishAuthPass;
  std::optional<std::string> PeerAuthType;
  std::optional<Secret> PeerPSK;
  std::optional<std::uint64_t> nsTimeout;
  std::optional<std::uint64_t> sTimeTolerance;
  std::optional<std::uint64_t> TimeoutCountMax;
  std::optional<std::array<std::size_t, 4>> PinnedCores;
  std::optional<std::string> ICEListenAddressPort;
  // How long the intake waits for its offer on the relay, in seconds; 0:
  // until one comes. Absent: the intake's read time-out is TimeoutCountMax.
  std::optional<std::uint64_t> OfferWaitSeconds;
  // Whether both relay connections carry the run's session identifier.
  std::optional<bool> PublishSessionId;
  // Not a file key: the run's session identifier (32 lower-case hex digits),
  // made once per run when PublishSessionId is true.
  std::optional<std::string> SessionId;

  friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

}  // namespace osprel
