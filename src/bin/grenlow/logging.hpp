// Log records on standard error:
//   [2026-12-14T05:49:31Z INFO  osprel] message
// UTC with whole seconds, the level in capitals padded to five, the target,
// continuation lines indented by four spaces. The filter comes from
// GRENLOW_LOG ("info", "osprel=info,rtc=debug"; error only when unset), the
// colouring from GRENLOW_LOG_STYLE ("auto", "always", "never").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "rtc/log_target.hpp"

namespace grenlow {

inline constexpr std::string_view kToolTarget = "osprel";
inline constexpr std::string_view kStackTarget = rtc::kLogTarget;
inline constexpr const char* kLogFilterVariable = "GRENLOW_LOG";
inline constexpr const char* kLogStyleVariable = "GRENLOW_LOG_STYLE";

// A parsed filter: an optional level for every target, and per-target levels.
struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Directives are comma-separated, each a level or target=level; unknown
// levels and empty directives are ignored.
[[nodiscard]] LogFilter parse_log_filter(std::string_view text);

// Builds the loggers for every target from the environment. Called once,
// first thing in the run.
void init_logging();

// The tool's own logger (target osprel). Usable before init_logging (then it
// writes nothing), so library code and tests can call it freely.
[[nodiscard]] spdlog::logger& log();

// A fatal report: one error record, written whatever the filter says.
void log_fatal(std::string_view text);

}  // namespace grenlow
