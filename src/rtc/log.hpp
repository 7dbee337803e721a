// The stack's logger, below every layer: the logger the program registered
// under rtc::kLogTarget, or a silent one until it does (unit tests, early
// calls).
// Per-packet detail is debug level only; ICE passwords, TURN credentials and
// key material are never logged.
#pragma once

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "rtc/log_target.hpp"

namespace rtc {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> stack_logger() {
  if (auto logger = spdlog::get(kLogTarget)) {
    return logger;
  }
  static const auto silent =
      std::make_shared<spdlog::logger>(kLogTarget, std::make_shared<spdlog::sinks::null_sink_mt>());
  return silent;
}

[[nodiscard]] inline spdlog::logger& stack_log() {
  return *stack_logger();
}

}  // namespace rtc
