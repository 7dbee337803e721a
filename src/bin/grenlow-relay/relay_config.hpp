// The relay's configuration: a TOML file read into RelayConfig, every key
// checked (an unknown key is an error, so a typo cannot pass unnoticed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_table.hpp"
#include "base/result.hpp"
#include "credentials.hpp"
#include "forwarded.hpp"
#include "pairing.hpp"

namespace relay {

struct RelayConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8765;
  // wss when both are given: PEM certificate chain and private key files.
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  // TLS 1.2 or 1.3 at least; the TLS 1.2 cipher list (OpenSSL's syntax):
  // forward-secret AEAD suites only unless configured otherwise.
  std::string tls_min_version = "1.2";
  std::string tls_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
  // Optional: metrics (Prometheus text, GET /metrics) and health (GET
  // /health) on a listener of their own, plain HTTP.
  std::string metrics_address = "127.0.0.1";
  std::optional<std::uint16_t> metrics_port;
  // Optional: GET of the files under this folder (no listing).
  std::optional<std::string> static_dir;

  // Reverse proxies whose X-Forwarded-For names the client (none: the
  // header is ignored).
  std::vector<Network> trusted_proxies;

  std::vector<AnswererCredential> answerers;
  std::optional<Digest> offerer_token_sha256;

  PairingLimits pairing;
  std::size_t message_bytes = std::size_t{256} * 1024;
  std::size_t connections_per_address = 16;
  std::size_t connections = 1024;
  // Of connections, the room only answerers may take (default: an eighth).
  std::optional<std::size_t> answerer_reserve;
  std::size_t paths = 256;
  std::size_t offers_per_address = 4;  // parked or in flight at once
  unsigned ipv4_prefix = 32;           // addresses count by these prefixes
  unsigned ipv6_prefix = 64;
  AddressLimits address_limits;
  std::chrono::seconds idle_timeout{60};     // a connection's wait for its first message
  std::chrono::seconds opening_timeout{10};  // TCP to the end of the WebSocket handshake
};

// The connections offerers may hold: connections less the answerers' reserve.
[[nodiscard]] std::size_t offerer_connections(const RelayConfig& config);

// Parses the TOML text. Errors name the key and, where known, the position.
[[nodiscard]] base::Result<RelayConfig> parse_relay_config(std::string_view text);

// Reads the file (at most 1 MiB) and parses it.
[[nodiscard]] base::Result<RelayConfig> load_relay_config(const std::string& path);

}  // namespace relay
