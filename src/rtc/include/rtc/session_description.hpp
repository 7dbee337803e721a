// The W3C RTCSessionDescription: a type and an SDP text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rtc {

enum class RTCSdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

inline constexpr std::array<std::pair<RTCSdpType, std::string_view>, 5> kSdpTypeNames{{
    {RTCSdpType::Offer, "offer"},
    {RTCSdpType::Pranswer, "pranswer"},
    {RTCSdpType::Answer, "answer"},
    {RTCSdpType::Rollback, "rollback"},
    {RTCSdpType::Unspecified, "Unspecified"},
}};

// The type as the W3C JSON form spells it ("offer", ...; "Unspecified" for
// the default), and back (exact, case-sensitive).
[[nodiscard]] constexpr std::string_view to_string(RTCSdpType type) noexcept {
  for (const auto& [value, name] : kSdpTypeNames) {
    if (value == type) return name;
  }
  return "Unspecified";
}

[[nodiscard]] constexpr std::optional<RTCSdpType> parse_sdp_type(std::string_view name) noexcept {
  for (const auto& [value, known] : kSdpTypeNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

struct RTCSessionDescription {
  RTCSdpType type = RTCSdpType::Unspecified;
  std::string sdp;

  friend bool operator==(const RTCSessionDescription&, const RTCSessionDescription&) = default;
};

}  // namespace rtc
