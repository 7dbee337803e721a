// The name of the stack's spdlog logger. A program that wants the stack's
// records registers a logger under this name, with its sinks and level.
#pragma once

namespace rtc {

inline constexpr const char* kLogTarget = "rtc";

}  // namespace rtc
