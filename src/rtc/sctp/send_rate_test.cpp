#include "sctp/send_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;
using Clock = SendRate::Clock;

// A sender offering `rate` bytes a second in 500-byte messages, and a path
// with a round trip and a share of the sent messages abandoned; it reads the
// path every 10 ms, as the association does while it sends.
struct Flow {
  SendRate limiter;
  Clock::time_point now{};
  std::uint64_t sent = 0;
  double abandoned = 0;
  std::uint64_t admitted_bytes = 0;
  std::uint64_t offered_bytes = 0;

  // Runs `duration` and returns the share of the offered bytes admitted.
  double run(std::chrono::milliseconds duration, double rate, std::chrono::milliseconds srtt, double loss) {
    admitted_bytes = offered_bytes = 0;
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(500.0 / rate));
    const auto end = now + duration;
    auto next_reading = now;
    while (now < end) {
      offered_bytes += 500;
      if (limiter.admit(now, 500)) {
        admitted_bytes += 500;
        ++sent;
        abandoned += loss;
      }
      if (now >= next_reading) {
        limiter.update({.now = now, .srtt = srtt, .sent = sent, .abandoned = static_cast<std::uint64_t>(abandoned)});
        next_reading = now + 10ms;
      }
      now += gap;
    }
    return static_cast<double>(admitted_bytes) / static_cast<double>(offered_bytes);
  }
};

struct SteadyCase {
  const char* name;
  std::chrono::milliseconds srtt;
  double loss;
};

class SendRateSteady : public testing::TestWithParam<SteadyCase> {};

// Random loss below the congestion mark on a path whose round trip holds
// still is no congestion: nothing offered is held back.
TEST_P(SendRateSteady, AdmitsEverythingWithoutACongestionSignal) {
  Flow flow;
  EXPECT_DOUBLE_EQ(flow.run(10s, 100'000, GetParam().srtt, GetParam().loss), 1.0);
  EXPECT_FALSE(flow.limiter.limit());
}

INSTANTIATE_TEST_SUITE_P(Paths, SendRateSteady,
                         testing::Values(SteadyCase{"Veth", 1ms, 0.0}, SteadyCase{"Wan110NoLoss", 110ms, 0.0},
                                         SteadyCase{"Wan110TenPercent", 110ms, 0.10},
                                         SteadyCase{"Wan200TwentyPercent", 200ms, 0.20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A round trip well over the least seen while some of what we send is lost
// is a queue at a bottleneck that drops: the rate drops below what got
// through, and grows back once the queue is gone.
TEST(SendRate, BacksOffFromAQueueThatDropsAndRecoversAfter) {
  Flow flow;
  ASSERT_DOUBLE_EQ(flow.run(2s, 250'000, 20ms, 0), 1.0);
  const double congested = flow.run(2s, 250'000, 120ms, 0.1);
  ASSERT_TRUE(flow.limiter.limit());
  EXPECT_LT(*flow.limiter.limit(), 250'000 * 0.9 * 0.9);
  EXPECT_LT(congested, 0.9);
  // The least round trip is still 20 ms: back to it, the limit grows (fast
  // up to half the rate before, slower above) until it is lifted.
  int seconds = 0;
  while (flow.limiter.limit() && seconds < 20) {
    flow.run(1s, 250'000, 20ms, 0);
    ++seconds;
  }
  EXPECT_FALSE(flow.limiter.limit());
  EXPECT_LE(seconds, 12);
  EXPECT_DOUBLE_EQ(flow.run(1s, 250'000, 20ms, 0), 1.0);
}

// A longer round trip without loss is no signal: a queue on the way back (in
// front of the peer's SACKs) that our rate does not feed.
TEST(SendRate, ALongerRoundTripAloneIsNoSignal) {
  Flow flow;
  flow.run(2s, 250'000, 20ms, 0);
  EXPECT_DOUBLE_EQ(flow.run(3s, 250'000, 120ms, 0), 1.0);
  EXPECT_FALSE(flow.limiter.limit());
}

// Jitter within a quarter of the round trip (or the margin on short paths)
// is no signal, whatever the loss.
TEST(SendRate, JitterWithinTheMarginIsNoSignal) {
  Flow flow;
  flow.run(1s, 100'000, 100ms, 0);
  for (int i = 0; i < 20; ++i) {
    flow.run(200ms, 100'000, i % 2 == 0 ? 100ms : 124ms, 0.1);
  }
  EXPECT_FALSE(flow.limiter.limit());
  flow.run(1s, 100'000, 5ms, 0.1);
  flow.run(1s, 100'000, 24ms, 0.1);
  EXPECT_FALSE(flow.limiter.limit());
}

// Heavy loss without a queue is the path's, not congestion: nothing is held
// back (our own drops would only add to the path's). With the round trip
// grown, the rate falls, and on a path that loses everything most of what
// is offered is held back, never below the floor.
TEST(SendRate, HeavyLossAloneIsNoSignalWithAQueueItCutsDownToTheFloor) {
  Flow flow;
  flow.run(1s, 100'000, 50ms, 0);
  EXPECT_DOUBLE_EQ(flow.run(2s, 100'000, 50ms, 0.9), 1.0);
  EXPECT_FALSE(flow.limiter.limit());
  flow.run(1s, 100'000, 200ms, 0.5);
  ASSERT_TRUE(flow.limiter.limit());
  EXPECT_LE(*flow.limiter.limit(), 100'000 * 0.5 * 0.9);
  double admitted = 0;
  for (int i = 0; i < 40; ++i) {
    admitted += flow.run(500ms, 100'000, 200ms, 1.0) / 40;
    ASSERT_TRUE(flow.limiter.limit());
    EXPECT_GE(*flow.limiter.limit(), SendRate::Config{}.min_rate);
  }
  EXPECT_LT(admitted, 0.5);
}

// While limited, the bucket admits the limit and its burst, not more; a
// message larger than the burst still passes when the bucket is full.
TEST(SendRate, ALimitedRateAdmitsItsRate) {
  SendRate limiter;
  Clock::time_point now{};
  std::uint64_t sent = 0;
  // Congest it once: a round trip three times the least, a tenth lost.
  limiter.update({.now = now, .srtt = 50ms, .sent = 0, .abandoned = 0});
  for (int i = 0; i < 200; ++i) {
    now += 1ms;
    if (limiter.admit(now, 1000)) {
      ++sent;
    }
  }
  limiter.update({.now = now, .srtt = 150ms, .sent = sent, .abandoned = sent / 10});
  ASSERT_TRUE(limiter.limit());
  const double limit = *limiter.limit();
  // Within the hold after the decrease the limit stands still: offer ten
  // times as much for 100 ms and count what passes.
  std::size_t admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    now += 100us;
    admitted += limiter.admit(now, 1000) ? 1000 : 0;
  }
  const double burst = std::max(static_cast<double>(SendRate::Config{}.min_burst), limit * 0.04);
  EXPECT_LE(static_cast<double>(admitted), limit * 0.1 + burst + 1000);
  EXPECT_GE(static_cast<double>(admitted), limit * 0.1);
  now += 1s;
  EXPECT_TRUE(limiter.admit(now, 200'000));
  EXPECT_FALSE(limiter.admit(now, 1));
}

}  // namespace
}  // namespace rtc::sctp
