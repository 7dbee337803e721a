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

#include "base/result.hpp"
#include "credentials.hpp"
#include "pairing.hpp"

namespace relay {

struct RelayConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8765;
  // wss when both are given: PEM certificate chain and private key files.
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  // Optional: GET of the files under this folder (no listing).
  std::optional<std::string> static_dir;

  std::vector<AnswererCredential> answerers;
  std::optional<Digest> offerer_token_sha256;

  PairingLimits pairing;
  std::size_t message_bytes = std::size_t{256} * 1024;
  std::size_t connections_per_address = 16;
  std::size_t connections = 1024;
  std::size_t paths = 256;
  std::chrono::seconds idle_timeout{60};     // a connection's wait for its first message
  std::chrono::seconds opening_timeout{10};  // TCP to the end of the WebSocket handshake
};

// Parses the TOML text. Errors name the key and, where known, the position.
[[nodiscard]] base::Result<RelayConfig> parse_relay_config(std::string_view text);

// Reads the file (at most 1 MiB) and parses it.
[[nodiscard]] base::Result<RelayConfig> load_relay_config(const std::string& path);

}  // namespace relay
