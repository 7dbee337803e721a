// The names of the forwarding units, queues and threads, exactly as the log
// lines and the thread list show them. Every other file takes them from here.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime.hpp"

namespace grenlow {

// Units: SQ is a send queue, WRTC the WebRTC side, UDP the local side.
inline constexpr std::string_view kUdpToWrtcSq = "UDP -> WRTC SQ";
inline constexpr std::string_view kWrtcSqToWrtc = "WRTC SQ -> WRTC";
inline constexpr std::string_view kWrtcToUdpSq = "WRTC -> UDP SQ";
inline constexpr std::string_view kUdpSqToUdp = "UDP SQ -> UDP";

// Operating-system thread names (Linux keeps at most 15 characters).
inline constexpr std::string_view kReaderThreadName = "OS->DC";     // "UDP -> WRTC SQ"
inline constexpr std::string_view kSenderThreadName = "OS->DC";     // "WRTC SQ -> WRTC"
inline constexpr std::string_view kWriterThreadName = kUdpSqToUdp;  // "UDP SQ -> UDP"
inline constexpr std::string_view kSenderRuntimeThreadName = "ASIO: OS->DC";
inline constexpr std::string_view kMainRuntimeThreadName = "ASIO: main";
inline constexpr std::string_view kWatchThreadName = "Watchdog";
// The thread that takes SIGTERM and SIGINT.
inline constexpr std::string_view kSignalThreadName = "Signals";

inline constexpr std::size_t kThreadNameLimit = 15;
static_assert(kReaderThreadName.size() <= kThreadNameLimit);
static_assert(kSenderThreadName.size() <= kThreadNameLimit);
static_assert(kWriterThreadName.size() <= kThreadNameLimit);
static_assert(kSenderRuntimeThreadName.size() <= kThreadNameLimit);
static_assert(kMainRuntimeThreadName.size() <= kThreadNameLimit);
static_assert(kWatchThreadName.size() <= kThreadNameLimit);
static_assert(kSignalThreadName.size() <= kThreadNameLimit);
static_assert(kSenderRuntimeThreadName.starts_with(kRuntimeName));
static_assert(kMainRuntimeThreadName.starts_with(kRuntimeName));

}  // namespace grenlow
