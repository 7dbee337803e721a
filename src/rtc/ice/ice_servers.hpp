// The W3C ICE server list turned into what the libnice agent takes: one STUN
// server and any number of TURN servers, with IP addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ice/ice_server_url.hpp"
#include "rtc/configuration.hpp"

namespace rtc::ice {

struct StunServer {
  std::string address;  // IPv4 or IPv6 literal
  std::uint16_t port = 0;
};

struct TurnServer {
  IceServerKind kind = IceServerKind::TurnUdp;
  std::string address;  // IPv4 or IPv6 literal
  std::uint16_t port = 0;
  std::string host;  // as written: for logs, and to verify the server over TLS
  std::string username;
  std::string credential;
};

struct IceServers {
  std::optional<StunServer> stun;
  std::vector<TurnServer> turn;
};

// Resolves a host name or literal to an IP literal: a name to its first IPv4
// address, or to its first IPv6 address when it has no IPv4 one.
using HostResolver = base::Result<std::string> (*)(const std::string& host);
[[nodiscard]] base::Result<std::string> resolve_host(const std::string& host);

// Every URL is checked first: a malformed or unsupported URL, or a TURN URL
// without a user name or credential, fails the whole list. Then hosts are
// resolved; a server whose host does not resolve is left out with a warning,
// as browsers leave out a server they cannot reach. The agent reaches a
// server from its local addresses of the server's family (so an IPv6-only
// server gives candidates over IPv6 alone). libnice takes a
// single STUN server: the first one is used and the others are logged as
// ignored.
[[nodiscard]] base::Result<IceServers> resolve_ice_servers(const std::vector<RTCIceServer>& servers,
                                                           HostResolver resolve = resolve_host);

}  // namespace rtc::ice
