// The bounded queue under the send queues and the StopQueue: capacity,
// drop-on-full, the one-second style waits, and what happens when one side
// is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/bounded_queue.hpp"
#include "forwarding/sq_entry.hpp"

namespace grenlow {
namespace {

using namespace std::chrono_literals;
using base::ReceiveError;

TEST(SendQueue, HoldsExactly128AndDropsTheRest) {
  auto [sender, receiver] = make_send_queue();
  for (std::size_t i = 0; i < kSendQueueCapacity; ++i) {
    ASSERT_TRUE(sender.try_send(SqEntry{{}, i})) << i;
  }
  EXPECT_FALSE(sender.try_send(SqEntry{{}, 999}));
  EXPECT_EQ(receiver.size(), kSendQueueCapacity);
  // The dropped entry never shows up; the kept ones come out in order.
  for (std::size_t i = 0; i < kSendQueueCapacity; ++i) {
    auto entry = receiver.try_receive();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->len, i);
  }
  EXPECT_FALSE(receiver.try_receive());
  // Room again after taking.
  EXPECT_TRUE(sender.try_send(SqEntry{{}, 7}));
}

TEST(SendQueue, PayloadTravelsWithoutChange) {
  auto [sender, receiver] = make_send_queue();
  std::vector<std::byte> payload(2040, std::byte{0x5a});
  const auto* data = payload.data();
  ASSERT_TRUE(sender.try_send(SqEntry{std::move(payload), 17}));
  auto entry = receiver.receive_for(1s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->len, 17u);
  EXPECT_EQ(entry->payload.size(), 2040u);
  EXPECT_EQ(entry->payload.data(), data) << "the buffer is moved, not copied";
}

TEST(BoundedQueue, ReceiveTimesOutWhileASenderLives) {
  auto [sender, receiver] = base::make_bounded_queue<int>(4);
  const auto start = std::chrono::steady_clock::now();
  auto got = receiver.receive_for(50ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ReceiveError::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(BoundedQueue, EmptyQueueWithoutSendersReturnsAtOnce) {
  auto [sender, receiver] = base::make_bounded_queue<int>(4);
  ASSERT_TRUE(sender.try_send(1));
  sender.reset();
  // What was queued still comes out first.
  auto first = receiver.receive_for(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  const auto start = std::chrono::steady_clock::now();
  auto got = receiver.receive_for(60s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ReceiveError::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "did not wait out the period";
}

TEST(BoundedQueue, LastSenderLeavingWakesAWaitingReceiver) {
  auto [sender, receiver] = base::make_bounded_queue<int>(4);
  auto copy = sender;
  std::atomic<bool> woke{false};
  std::thread waiter([&, r = std::move(receiver)]() mutable {
    auto got = r.receive_for(60s);
    woke = !got && got.error() == ReceiveError::Disconnected;
  });
  std::this_thread::sleep_for(20ms);
  sender.reset();  // one copy left: the wait goes on
  std::this_thread::sleep_for(20ms);
  copy.reset();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(BoundedQueue, SendIsRefusedOnceNoReceiverIsLeftAndQueuedItemsAreReleased) {
  auto [sender, receiver] = base::make_bounded_queue<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(3);
  ASSERT_TRUE(sender.try_send(item));
  EXPECT_EQ(item.use_count(), 2);
  auto second = receiver;
  receiver.reset();
  EXPECT_TRUE(sender.try_send(item)) << "a copy of the receiver still lives";
  second.reset();
  EXPECT_EQ(item.use_count(), 1) << "queued items are released with the last receiver";
  EXPECT_FALSE(sender.try_send(item));
}

TEST(BoundedQueue, MovedFromEndsAreInert) {
  auto [sender, receiver] = base::make_bounded_queue<int>(1);
  auto moved_sender = std::move(sender);
  auto moved_receiver = std::move(receiver);
  EXPECT_FALSE(sender.try_send(1));      // NOLINT(bugprone-use-after-move): testing exactly that
  EXPECT_FALSE(receiver.try_receive());  // NOLINT(bugprone-use-after-move)
  auto got = receiver.receive_for(10s);  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ReceiveError::Disconnected);
  EXPECT_TRUE(moved_sender.try_send(1));
  EXPECT_EQ(moved_receiver.try_receive(), 1);
}

// Ping-pong through two queues of one slot: every round puts the other side
// to sleep and wakes it, so a wake lost between a receiver's check and its
// sleep shows as a time-out here instead of a late item.
TEST(BoundedQueue, NoWakeIsLostWhenEachItemFindsTheReceiverAsleep) {
  constexpr int kRounds = 20000;
  auto [ping_sender, ping_receiver] = base::make_bounded_queue<int>(1);
  auto [pong_sender, pong_receiver] = base::make_bounded_queue<int>(1);
  std::thread echo([&ping_receiver = ping_receiver, &pong_sender = pong_sender] {
    for (int i = 0; i < kRounds; ++i) {
      auto got = ping_receiver.receive_for(2s);
      if (!got || !pong_sender.try_send(*got)) {
        return;
      }
    }
  });
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(ping_sender.try_send(i));
    auto got = pong_receiver.receive_for(2s);
    if (!got) {
      break;
    }
    EXPECT_EQ(*got, i);
    ++answered;
  }
  echo.join();
  EXPECT_EQ(answered, kRounds);
}

// Two receivers asleep and two items: each item wakes one of them. A receiver
// that nobody woke still finds its item when its wait ends, so what shows a
// missed wake is an item taken only at the end of the wait.
TEST(BoundedQueue, EachSendWakesItsOwnSleepingReceiver) {
  constexpr auto kWait = 5s;
  auto [sender, receiver] = base::make_bounded_queue<int>(4);
  std::atomic<int> woken{0};
  std::vector<std::thread> receivers;
  receivers.reserve(2);
  for (int r = 0; r < 2; ++r) {
    receivers.emplace_back([&, end = receiver]() mutable {
      const auto start = std::chrono::steady_clock::now();
      if (end.receive_for(kWait) && std::chrono::steady_clock::now() - start < kWait) {
        ++woken;
      }
    });
  }
  std::this_thread::sleep_for(100ms);  // both are asleep by now (if not, they find the items)
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  for (auto& t : receivers) {
    t.join();
  }
  EXPECT_EQ(woken.load(), 2);
}

// Several producers and consumers at once: nothing is lost or duplicated
// beyond the drops the producers were told about. Run under ThreadSanitizer.
TEST(BoundedQueue, ManyProducersAndConsumers) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 20000;
  auto [sender, receiver] = base::make_bounded_queue<int>(16);
  std::atomic<long> accepted_sum{0};
  std::atomic<long> received_sum{0};
  std::atomic<int> accepted{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  threads.reserve(kProducers + kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, s = sender]() mutable {
      for (int i = 1; i <= kPerProducer; ++i) {
        if (s.try_send(i)) {
          accepted_sum += i;
          ++accepted;
        }
      }
    });
  }
  sender.reset();
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, r = receiver]() mutable {
      while (true) {
        auto got = r.receive_for(5s);
        if (!got) {
          break;  // all producers done
        }
        received_sum += *got;
        ++received;
      }
    });
  }
  receiver.reset();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(received.load(), accepted.load());
  EXPECT_EQ(received_sum.load(), accepted_sum.load());
}

}  // namespace
}  // namespace grenlow
