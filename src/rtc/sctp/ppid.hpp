// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831 §8).
#pragma once

#include <cstdint>

namespace rtc::sctp {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinaryPartial = 52;  // deprecated
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringPartial = 54;  // deprecated
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

}  // namespace rtc::sctp
