// The relay's file descriptor budget: one per connection, one more per
// static file being sent, the refusals being answered, and a margin for the
// listeners, the event loop and the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.hpp"

namespace relay {

struct RelayConfig;

// Connections that are being refused with an HTTP status at once (past
// every cap); beyond them a refused connection is closed unanswered.
constexpr std::size_t kRefusingConnections = 64;
// Connections to the metrics listener at once; more are closed at once.
constexpr std::size_t kMetricsConnections = 16;

// What the configuration can hold open at once.
[[nodiscard]] std::uint64_t descriptors_needed(const RelayConfig& config);

// Raises the soft RLIMIT_NOFILE to the hard one where allowed; gives the
// limit now in force.
[[nodiscard]] base::Result<std::uint64_t> raise_descriptor_limit();

// An error when the configuration's connections do not fit in limit.
[[nodiscard]] base::Status check_descriptors(const RelayConfig& config, std::uint64_t limit);

}  // namespace relay
