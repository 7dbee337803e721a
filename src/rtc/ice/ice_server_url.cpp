// Parsing STUN and TURN URLs.
#include "ice/ice_server_url.hpp"

#include <charconv>
#include <string>

namespace rtc::ice {
namespace {

[[nodiscard]] std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// reg-name characters of RFC 3986 §3.2.2 that make sense in a host name.
[[nodiscard]] bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] bool is_ipv6_literal_text(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<IceServerUrl> parse_ice_server_url(std::string_view url) {
  const auto fail = [url](std::string_view why) {
    return base::fail("invalid ICE server URL \"" + std::string(url) + "\": " + std::string(why));
  };
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    return fail("no scheme");
  }
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  std::string_view query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  IceServerUrl parsed;
  if (scheme == "stun") {
    parsed.kind = IceServerKind::Stun;
    parsed.port = kDefaultStunPort;
  } else if (scheme == "turn") {
    parsed.kind = IceServerKind::TurnUdp;
    parsed.port = kDefaultStunPort;
  } else if (scheme == "turns") {
    parsed.kind = IceServerKind::TurnTls;
    parsed.port = kDefaultStunsPort;
  } else if (scheme == "stuns") {
    return fail("STUN over TLS is not supported");
  } else {
    return fail("unknown scheme \"" + scheme + "\"");
  }
  if (rest.starts_with("//")) {
    return fail("STUN and TURN URLs have no \"//\" (write \"stun:host:port\")");
  }

  // host: "[v6]" / IPv4 / reg-name; then an optional ":port".
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return fail("unterminated IPv6 address");
    }
    host = rest.substr(1, close - 1);
    if (!is_ipv6_literal_text(host)) {
      return fail("malformed IPv6 address");
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return fail("malformed host");
      }
      port = rest.substr(1);
      if (port.empty()) {
        return fail("empty port");
      }
    }
  } else {
    const auto port_colon = rest.find(':');
    host = rest.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port = rest.substr(port_colon + 1);
      if (port.empty()) {
        return fail("empty port");
      }
    }
    if (!is_host_name(host)) {
      return fail(host.empty() ? "no host" : "malformed host");
    }
  }
  parsed.host = std::string(host);

  if (!port.empty()) {
    unsigned value = 0;
    const auto* end = port.data() + port.size();
    auto [ptr, ec] = std::from_chars(port.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535) {
      return fail("invalid port");
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }

  if (!query.empty()) {
    if (parsed.kind == IceServerKind::Stun) {
      return fail("a STUN URL takes no query");
    }
    constexpr std::string_view kTransport = "transport=";
    if (!query.starts_with(kTransport)) {
      return fail("the only query is \"transport=udp\" or \"transport=tcp\"");
    }
    const std::string transport = lower(query.substr(kTransport.size()));
    if (transport == "tcp") {
      if (parsed.kind == IceServerKind::TurnUdp) {
        parsed.kind = IceServerKind::TurnTcp;
      }
    } else if (transport == "udp") {
      if (parsed.kind == IceServerKind::TurnTls) {
        return fail("TURN over DTLS (turns with transport=udp) is not supported");
      }
    } else {
      return fail("unknown transport \"" + transport + "\"");
    }
  }
  return parsed;
}

}  // namespace rtc::ice
