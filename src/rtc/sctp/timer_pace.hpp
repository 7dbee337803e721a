// How often usrsctp's timers are driven. While packets move, every
// kTimerTick (delayed acknowledgements and retransmissions need that
// resolution); once none has moved for kIdleAfter, every kIdleTimerTick, so
// an idle association costs a twentieth of the wake-ups. What is pending then
// (heartbeats, a last retransmission) tolerates the coarser tick, and the
// first packet afterwards brings the fine tick back at once (the timer
// thread is woken).
#pragma once

#include <chrono>
#include <cstdint>

#include "sctp/sctp_tuning.hpp"

namespace rtc::sctp {

class TimerPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The wait before the next tick, given how many packets have moved so far
  // (a running count) and the time now.
  [[nodiscard]] std::chrono::milliseconds next(std::uint64_t activity, Clock::time_point now) noexcept {
    if (!started_ || activity != last_activity_) {
      started_ = true;
      last_activity_ = activity;
      last_change_ = now;
      return kTimerTick;
    }
    return now - last_change_ >= kIdleAfter ? kIdleTimerTick : kTimerTick;
  }

  // The count the last call saw.
  [[nodiscard]] std::uint64_t seen() const noexcept { return last_activity_; }

 private:
  bool started_ = false;
  std::uint64_t last_activity_ = 0;
  Clock::time_point last_change_{};
};

}  // namespace rtc::sctp
