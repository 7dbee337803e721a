// PublishEndpoint as a WebSocket URI (RFC 6455 §3), parsed with Boost.URL.
#include "signaling/ws_endpoint.hpp"

#include <cstdint>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace grenlow {
namespace {

constexpr std::string_view kInvalidUrlText = "Invalid WS(S) endpoint URL";

[[nodiscard]] tl::unexpected<base::Error> invalid(std::string cause) {
  return base::fail(kInvalidUrlText, base::Error(std::move(cause)));
}

// A port as written: one or more decimal digits, 1 to 65535. Boost.URL's own
// port_number() wraps larger values around, so it is read here.
[[nodiscard]] bool read_port(std::string_view text, std::uint32_t& port) {
  if (text.empty() || text.size() > 5) return false;
  port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

base::Result<WsEndpoint> parse_ws_endpoint(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid(parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  WsEndpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::ws) {
    endpoint.tls = false;
  } else if (url.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else {
    return invalid("the scheme must be ws or wss");
  }
  // The ws and wss URIs carry no user information; the handshake's
  // credentials come from PublishAuthUser and PublishAuthPass instead.
  if (url.has_userinfo()) return invalid("user information in the URL is not supported");

  switch (url.host_type()) {
    case boost::urls::host_type::name:
      endpoint.host_is_address = false;
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host_is_address = true;
      break;
    default:
      return invalid("the URL names no usable host");
  }
  endpoint.host = url.host_address();
  if (endpoint.host.empty()) return invalid("the URL names no host");
  // Percent escapes may decode to bytes that a resolver or certificate check
  // would read differently (a NUL ends a C string early).
  for (const char c : endpoint.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid("the host name holds a control character");
  }

  std::uint32_t port = endpoint.tls ? 443 : 80;
  const bool explicit_port = url.has_port() && !url.port().empty();
  if (explicit_port && !read_port(url.port(), port)) return invalid("the port must be a number from 1 to 65535");
  endpoint.port = std::to_string(port);

  // RFC 6455 §4.1: Host is the host, with ":port" when the URL gives one.
  // The encoded form keeps IPv6 brackets and percent escapes.
  endpoint.host_header = std::string(url.encoded_host());
  if (explicit_port) endpoint.host_header += ":" + endpoint.port;

  endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    endpoint.target += '?';
    endpoint.target += url.encoded_query();
  }
  return endpoint;
}

}  // namespace grenlow
