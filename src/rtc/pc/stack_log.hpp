// The stack's logger: target "rtc". The program registers it with its sinks
// and level; until then (unit tests, early calls) the stack logs nothing.
// Per-packet detail is debug level only; ICE passwords, TURN credentials and
// key material are never logged.
#pragma once

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace rtc {

inline constexpr const char* kStackLogTarget = "rtc";

[[nodiscard]] inline std::shared_ptr<spdlog::logger> stack_logger() {
  if (auto logger = spdlog::get(kStackLogTarget)) {
    return logger;
  }
  static const auto silent =
      std::make_shared<spdlog::logger>(kStackLogTarget, std::make_shared<spdlog::sinks::null_sink_mt>());
  return silent;
}

[[nodiscard]] inline spdlog::logger& stack_log() {
  return *stack_logger();
}

}  // namespace rtc
