// The pool's start rule, driven by hand with a fake clock.
#include "pool_policy.hpp"

#include <gtest/gtest.h>

namespace grenlow_pool {
namespace {

using namespace std::chrono_literals;

class Pool : public ::testing::Test {
 protected:
  // Starts what the rule asks for now; gives how many.
  std::size_t start_due() {
    const std::size_t n = policy.to_start(now);
    for (std::size_t i = 0; i < n; ++i) policy.started(next_key++, now);
    return n;
  }

  PoolPolicy policy{PoolLimits{.waiting = 4, .sessions = 6}};
  Clock::time_point now = Clock::time_point{} + 1h;
  SessionKey next_key = 100;
};

TEST_F(Pool, KeepsWaitingSessionsAndReplacesOnOfferUpToTheMaximum) {
  EXPECT_EQ(start_due(), 4U);
  EXPECT_EQ(start_due(), 0U);
  // An offer makes room at once, not the session's end.
  policy.offered(100);
  EXPECT_EQ(policy.waiting(), 3U);
  EXPECT_EQ(start_due(), 1U);
  policy.offered(101);
  policy.offered(102);
  // Six at most: two more waiting would make seven.
  EXPECT_EQ(start_due(), 1U);
  EXPECT_EQ(policy.running(), 6U);
  EXPECT_EQ(policy.waiting(), 3U);
  // A user's session ending (any status) frees a place with no pause.
  now += 1s;
  policy.ended(100, now);
  EXPECT_EQ(policy.failures(), 0U);
  EXPECT_EQ(start_due(), 1U);
  EXPECT_EQ(policy.waiting(), 4U);
}

TEST_F(Pool, SessionsFailingAtOnceBackOffOneProbeAtATime) {
  ASSERT_EQ(start_due(), 4U);
  now += 100ms;
  for (SessionKey key = 100; key < 104; ++key) policy.ended(key, now);
  EXPECT_EQ(policy.failures(), 4U);
  EXPECT_EQ(policy.pause(), 4s);  // 0.5 s doubled three times
  EXPECT_EQ(start_due(), 0U);
  ASSERT_TRUE(policy.paused_until(now));
  EXPECT_EQ(*policy.paused_until(now), now + 4s);

  now += 4s;
  EXPECT_EQ(start_due(), 1U) << "one probe, not four";
  EXPECT_EQ(start_due(), 0U);
  now += 100ms;
  policy.ended(104, now);
  EXPECT_EQ(policy.pause(), 8s);

  // The pause stops doubling at its longest.
  for (int i = 0; i < 20; ++i) {
    now += policy.pause();
    ASSERT_EQ(start_due(), 1U);
    policy.ended(next_key - 1, now);
  }
  EXPECT_EQ(policy.pause(), 60s);

  // An offer ends the back-off: the pool fills up at once.
  now += 60s;
  ASSERT_EQ(start_due(), 1U);
  policy.offered(next_key - 1);
  EXPECT_EQ(policy.failures(), 0U);
  EXPECT_EQ(start_due(), 4U);
}

TEST_F(Pool, AnEndAfterASteadyWaitIsNoFailure) {
  ASSERT_EQ(start_due(), 4U);
  now += 1min;  // the relay restarts: every waiting session ends
  for (SessionKey key = 100; key < 104; ++key) policy.ended(key, now);
  EXPECT_EQ(policy.failures(), 0U);
  EXPECT_EQ(start_due(), 4U);
}

TEST_F(Pool, UnknownSessionsChangeNothing) {
  ASSERT_EQ(start_due(), 4U);
  policy.offered(7);
  policy.ended(8, now);
  EXPECT_EQ(policy.running(), 4U);
  EXPECT_EQ(policy.failures(), 0U);
}

}  // namespace
}  // namespace grenlow_pool
