// Stop tokens, signal_stop and the time-out counting rule.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "forwarding/stop_queue.hpp"
#include "forwarding/timeout_count.hpp"

namespace grenlow {
namespace {

using namespace std::chrono_literals;

TEST(StopQueue, TakesNothingFromAnEmptyQueue) {
  auto [sender, receiver] = make_stop_queue();
  EXPECT_FALSE(take_stop_token(receiver));
}

TEST(StopQueue, EachTokenStopsExactlyOneTaker) {
  auto [sender, receiver] = make_stop_queue();
  auto other = receiver;
  ASSERT_TRUE(sender.try_send(true));
  EXPECT_TRUE(take_stop_token(other));
  EXPECT_FALSE(take_stop_token(receiver)) << "the token was already taken";
}

TEST(StopQueue, SignalStopPostsTokensAndNoticesUpToTheirCapacities) {
  struct Case {
    std::size_t count;
    std::size_t tokens_kept;
  };
  for (const Case c : {Case{1, 1}, Case{4, 4}, Case{6, 4}}) {
    SCOPED_TRACE(c.count);
    auto [stop_sender, stop_receiver] = make_stop_queue();
    auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
    signal_stop(stop_sender, shutdown_sender, c.count);
    std::size_t tokens = 0;
    while (take_stop_token(stop_receiver)) {
      ++tokens;
    }
    EXPECT_EQ(tokens, c.tokens_kept);
    EXPECT_TRUE(shutdown_receiver.try_take());
    EXPECT_FALSE(shutdown_receiver.try_take()) << "one notice at most is pending";
  }
}

TEST(StopQueue, SignalStopWithoutReceiversIsHarmless) {
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  stop_receiver.reset();
  shutdown_receiver.reset();
  signal_stop(stop_sender, shutdown_sender, 4);
  EXPECT_FALSE(shutdown_sender.post());
}

TEST(StopQueue, WaitStopTokenTakesATokenThatArrivesDuringTheWait) {
  auto [sender, receiver] = make_stop_queue();
  ASSERT_TRUE(sender.try_send(true));
  EXPECT_TRUE(wait_stop_token(receiver, 10s));
  EXPECT_FALSE(wait_stop_token(receiver, 10ms));
}

TEST(StopQueue, WaitStopTokenWaitsOutThePeriodWhenNobodyCanPost) {
  auto [sender, receiver] = make_stop_queue();
  sender.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_stop_token(receiver, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "it must not return at once and spin";
}

// With the limit L a unit ends on the (L+1)-th consecutive empty wait.
TEST(TimeoutCount, EndsOnTheWaitAfterTheLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    int ends_on;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{std::nullopt, 4}, Case{10, 11}}) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
    TimeoutCount count(c.limit);
    for (int wait = 1; wait < c.ends_on; ++wait) {
      EXPECT_FALSE(count.record_empty_wait()) << "wait " << wait;
    }
    EXPECT_TRUE(count.record_empty_wait());
  }
}

TEST(TimeoutCount, TrafficResetsTheCount) {
  TimeoutCount count(2);
  EXPECT_FALSE(count.record_empty_wait());
  EXPECT_FALSE(count.record_empty_wait());
  count.reset();
  EXPECT_EQ(count.count(), 0u);
  EXPECT_FALSE(count.record_empty_wait());
  EXPECT_FALSE(count.record_empty_wait());
  EXPECT_TRUE(count.record_empty_wait());
}

TEST(TimeoutCount, LargestLimitNeverEnds) {
  TimeoutCount count(std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(count.record_empty_wait());
  }
}

}  // namespace
}  // namespace grenlow
