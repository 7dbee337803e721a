// Consecutive empty one-second waits of a socket unit, against the limit
// TimeoutCountMax (3 when absent). With the limit L the unit ends on the
// (L+1)-th empty wait in a row; L = 0 ends it on the first.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace grenlow {

inline constexpr std::uint64_t kDefaultTimeoutCountMax = 3;

class TimeoutCount {
 public:
  explicit TimeoutCount(std::optional<std::uint64_t> limit) noexcept
      : limit_(limit.value_or(kDefaultTimeoutCountMax)) {}

  // One empty wait. True when the count now exceeds the limit.
  [[nodiscard]] bool record_empty_wait() noexcept {
    if (count_ != std::numeric_limits<std::uint64_t>::max()) {
      ++count_;
    }
    return count_ > limit_;
  }

  // Something arrived, whether or not it could be forwarded.
  void reset() noexcept { count_ = 0; }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

}  // namespace grenlow
