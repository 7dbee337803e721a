// The pool at work: starts sessions as PoolPolicy says, reads their status
// lines, reaps them, and on SIGTERM or SIGINT ends every session and then
// itself. One thread, one Asio io_context.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "base/result.hpp"
#include "pool_config.hpp"

namespace grenlow_pool {

inline constexpr std::string_view kProgram = "grenlow-pool";

struct SupervisorSettings {
  std::string grenlow;  // the grenlow program each session runs
  PoolConfig pool;
};

// Runs until a stop signal and every session has ended (those still running
// after a grace period are killed). Errors: what kept the pool from starting.
[[nodiscard]] base::Status run_pool(const SupervisorSettings& settings, std::shared_ptr<spdlog::logger> log);

}  // namespace grenlow_pool
