// grenlow-pool's configuration: the sessions' own grenlow configuration file,
// whose [Pool] table says how many sessions wait and how many run at most.
// grenlow ignores the table; the pool reads nothing else of the file, and
// hands each session the file's text with the keys a pooled session needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace grenlow_pool {

struct PoolConfig {
  std::size_t waiting = 4;    // [Pool] Waiting: sessions kept waiting for an offer
  std::size_t sessions = 16;  // [Pool] MaxSessions: sessions at once, waiting ones included
  // The text each session reads: the file's, with OfferWaitSeconds = 0 and
  // PublishSessionId = true put first where the file does not set them.
  std::string session_text;
};

inline constexpr std::size_t kMostSessions = 4096;

// Errors name the key and say what it must be.
[[nodiscard]] base::Result<PoolConfig> parse_pool_config(std::string_view text);

}  // namespace grenlow_pool
