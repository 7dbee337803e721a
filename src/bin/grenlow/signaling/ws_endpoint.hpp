// Where the WebSocket signaling endpoint is: PublishEndpoint read as a ws or
// wss URL and taken apart into what the connection and its handshake need.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace grenlow {

struct WsEndpoint {
  bool tls = false;              // wss
  std::string host;              // decoded host for resolution, SNI and certificate check; IPv6 without brackets
  bool host_is_address = false;  // an IP literal: no SNI (RFC 6066 §3), IP check of the certificate
  std::string port;              // decimal, 80 or 443 when the URL names none
  std::string host_header;       // Host field of the handshake (RFC 6455 §4.1): host as written, ":port" when given
  std::string target;            // path and query as written, "/" when the path is empty; no fragment

  friend bool operator==(const WsEndpoint&, const WsEndpoint&) = default;
};

// Errors carry the parser's description, or say which part is unusable.
[[nodiscard]] base::Result<WsEndpoint> parse_ws_endpoint(std::string_view url);

}  // namespace grenlow
