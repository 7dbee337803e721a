// The timer tick follows the traffic: fine while packets move, coarse after
// a quiet second, fine again with the next packet.
#include "sctp/timer_pace.hpp"

#include <gtest/gtest.h>

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

TEST(TimerPace, CoarseOnlyAfterAQuietSecondAndFineAgainWithTheNextPacket) {
  TimerPace pace;
  const auto t0 = TimerPace::Clock::time_point{} + 100s;
  EXPECT_EQ(pace.next(0, t0), kTimerTick);                     // first call
  EXPECT_EQ(pace.next(0, t0 + kIdleAfter - 1ms), kTimerTick);  // quiet, not for long enough
  EXPECT_EQ(pace.next(0, t0 + kIdleAfter), kIdleTimerTick);
  EXPECT_EQ(pace.next(0, t0 + 10s), kIdleTimerTick);
  EXPECT_EQ(pace.next(1, t0 + 10s + 5ms), kTimerTick);  // a packet moved
  EXPECT_EQ(pace.seen(), 1U);
  EXPECT_EQ(pace.next(1, t0 + 10s + 5ms + kIdleAfter - 1ms), kTimerTick);
  EXPECT_EQ(pace.next(5, t0 + 10s + 5ms + kIdleAfter + 1ms), kTimerTick);  // still moving
  EXPECT_EQ(pace.next(5, t0 + 20s), kIdleTimerTick);
  static_assert(kIdleTimerTick > kTimerTick);
}

}  // namespace
}  // namespace rtc::sctp
