// Datagrams from the local service that do not fit the reader's buffer: the
// reader drops them and goes on, and this says when to tell. The first drop
// is told at once, later ones at most once a second, each time with the
// number dropped since the previous line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "forwarding/line_period.hpp"

namespace grenlow {

class OversizeDrops {
 public:
  using Clock = LinePeriod::Clock;

  // What one line tells.
  struct Line {
    std::uint64_t count = 0;      // datagrams dropped since the previous line
    std::size_t last_length = 0;  // the real length of the last of them

    friend bool operator==(const Line&, const Line&) = default;
  };

  // One more datagram of `length` bytes dropped.
  void record(std::size_t length) noexcept {
    ++count_;
    last_length_ = length;
  }

  // The line to write at `now`, when there is news and the previous line is
  // at least a period old.
  [[nodiscard]] std::optional<Line> due(Clock::time_point now) noexcept {
    if (count_ == 0 || !period_.due(now)) {
      return std::nullopt;
    }
    return take();
  }

  // The news not told yet, whatever the time: for the reader's last words.
  [[nodiscard]] std::optional<Line> rest() noexcept {
    if (count_ == 0) {
      return std::nullopt;
    }
    return take();
  }

 private:
  [[nodiscard]] Line take() noexcept { return Line{std::exchange(count_, 0), last_length_}; }

  std::uint64_t count_ = 0;
  std::size_t last_length_ = 0;
  LinePeriod period_;
};

}  // namespace grenlow
