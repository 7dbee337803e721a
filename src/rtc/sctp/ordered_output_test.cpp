// Packets leave whole, once each and in the order they were queued, also
// when several threads queue and send at once, and none is left behind.
#include "sctp/ordered_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::sctp {
namespace {

std::vector<std::byte> packet_of(std::uint32_t sequence, std::size_t size) {
  std::vector<std::byte> packet(std::max<std::size_t>(size, sizeof(sequence)), std::byte{0x5a});
  std::memcpy(packet.data(), &sequence, sizeof(sequence));
  return packet;
}

std::uint32_t sequence_of(std::span<const std::byte> packet) {
  std::uint32_t sequence = 0;
  std::memcpy(&sequence, packet.data(), sizeof(sequence));
  return sequence;
}

TEST(OrderedOutput, SendsEveryQueuedPacketWholeAndInOrderOnce) {
  OrderedOutput output;
  const std::vector<std::size_t> sizes = {4, 1228, 100, 1228, 1228, 1228, 4, 65};
  for (std::uint32_t i = 0; i < sizes.size(); ++i) {
    output.push(packet_of(i, sizes[i]));
  }
  std::vector<std::vector<std::byte>> sent;
  output.send([&](std::span<const std::byte> packet) { sent.emplace_back(packet.begin(), packet.end()); });
  ASSERT_EQ(sent.size(), sizes.size());
  for (std::uint32_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sent[i], packet_of(i, sizes[i])) << i;
  }
  // Buffers are reused: what a later packet leaves is its own bytes only.
  output.push(packet_of(99, 10));
  output.send([&](std::span<const std::byte> packet) { sent.emplace_back(packet.begin(), packet.end()); });
  ASSERT_EQ(sent.size(), sizes.size() + 1);
  EXPECT_EQ(sent.back(), packet_of(99, 10));
  output.send([&](std::span<const std::byte>) { ADD_FAILURE() << "sent twice"; });
}

// Each thread queues under a shared lock (as usrsctp writes under the
// association's lock, which fixes the order) and then sends, as the
// transport does after usrsctp's call returns. The sink must see one packet
// at a time, in queue order, and every packet once all threads are done.
TEST(OrderedOutput, ThreadsSendingAtOnceKeepTheOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kPerThread = 20000;
  OrderedOutput output;
  std::mutex association_lock;
  std::uint32_t next_sequence = 0;  // under association_lock
  std::vector<std::uint32_t> seen;
  std::atomic<int> in_sink{0};
  std::atomic<bool> overlapped{false};
  auto sink = [&](std::span<const std::byte> packet) {
    if (in_sink.fetch_add(1) != 0) {
      overlapped = true;
    }
    seen.push_back(sequence_of(packet));
    in_sink.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        {
          std::lock_guard lock(association_lock);
          // Sometimes a burst, as an input that opens the window sends.
          const int count = (i + static_cast<std::uint32_t>(t)) % 7 == 0 ? 3 : 1;
          for (int k = 0; k < count; ++k) {
            output.push(packet_of(next_sequence++, 100));
          }
        }
        output.send(sink);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(overlapped) << "two threads were in the sink at once";
  std::lock_guard lock(association_lock);
  ASSERT_EQ(seen.size(), next_sequence) << "packets were left in the queue";
  for (std::uint32_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], i) << "out of order at " << i;
  }
}

}  // namespace
}  // namespace rtc::sctp
