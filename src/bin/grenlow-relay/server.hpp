// The relay's network side: a TCP listener (TLS for wss), the HTTP opening
// of each connection, the WebSocket connections of answerers and offerers,
// and the paths whose pairing rule (pairing.hpp) decides what goes where.
// Everything runs on one thread.
#pragma once

#include <string>

#include "base/result.hpp"
#include "relay_config.hpp"

namespace relay {

// Listens and serves until SIGINT or SIGTERM; then closes every connection
// and returns. SIGHUP reads config_path again. Errors: what kept the
// listener or TLS from starting, or descriptors too few for the connections.
[[nodiscard]] base::Status run_relay(const RelayConfig& config, const std::string& config_path);

}  // namespace relay
