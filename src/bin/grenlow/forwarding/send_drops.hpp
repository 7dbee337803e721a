// Datagrams the data channel did not carry: refused by its send (no room:
// the path is congested or gone) or abandoned after sending (lost on the
// path; the channel never retransmits). Told as a Warn, the first at once
// and later ones at most once a second with the counts since the previous
// line; the session's totals when the sender ends.
#pragma once

#include <cstdint>
#include <optional>

#include "forwarding/line_period.hpp"

namespace grenlow {

class SendDrops {
 public:
  using Clock = LinePeriod::Clock;

  struct Counts {
    std::uint64_t refused = 0;
    std::uint64_t abandoned = 0;

    [[nodiscard]] bool any() const noexcept { return refused + abandoned > 0; }
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  void refused() noexcept { ++total_.refused; }
  // The channel's running count of abandoned messages.
  void abandoned_so_far(std::uint64_t count) noexcept {
    if (count > total_.abandoned) {
      total_.abandoned = count;
    }
  }

  // The line to write at `now`: the counts since the previous line, when
  // there are any and the previous line is at least a period old.
  [[nodiscard]] std::optional<Counts> due(Clock::time_point now) noexcept {
    const Counts news{total_.refused - told_.refused, total_.abandoned - told_.abandoned};
    if (!news.any() || !period_.due(now)) {
      return std::nullopt;
    }
    told_ = total_;
    return news;
  }

  [[nodiscard]] Counts totals() const noexcept { return total_; }

 private:
  Counts total_;
  Counts told_;
  LinePeriod period_;
};

}  // namespace grenlow
