// ICE server URLs in their W3C forms: "stun:host[:port]" (RFC 7064) and
// "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]"
// (RFC 7065). Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rtc::ice {

enum class IceServerKind { Stun, TurnUdp, TurnTcp, TurnTls };

struct IceServerUrl {
  IceServerKind kind = IceServerKind::Stun;
  std::string host;  // a name, an IPv4 literal or an IPv6 literal without brackets
  std::uint16_t port = 0;

  friend bool operator==(const IceServerUrl&, const IceServerUrl&) = default;
};

inline constexpr std::uint16_t kDefaultStunPort = 3478;
inline constexpr std::uint16_t kDefaultStunsPort = 5349;

// Refuses what the stack cannot use: "stuns:" (libnice has no STUN over
// TLS), "turns:" over UDP (DTLS), unknown schemes, transports and queries.
[[nodiscard]] base::Result<IceServerUrl> parse_ice_server_url(std::string_view url);

}  // namespace rtc::ice
