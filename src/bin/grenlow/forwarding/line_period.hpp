// When to tell of drops in the log: the first at once, later ones at most
// once a period, each line with what happened since the previous one.
#pragma once

#include <chrono>
#include <optional>

namespace grenlow {

class LinePeriod {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLinePeriod{1};

  // Whether a line with news is due at `now`; if so it counts as told.
  [[nodiscard]] bool due(Clock::time_point now) noexcept {
    if (last_line_ && now - *last_line_ < kLinePeriod) {
      return false;
    }
    last_line_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_line_;
};

}  // namespace grenlow
