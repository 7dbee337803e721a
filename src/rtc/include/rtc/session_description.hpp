// The W3C RTCSessionDescription: a type and an SDP text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rtc {

enum class RTCSdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

struct RTCSessionDescription {
  RTCSdpType type = RTCSdpType::Unspecified;
  std::string sdp;

  friend bool operator==(const RTCSessionDescription&, const RTCSessionDescription&) = default;
};

}  // namespace rtc
