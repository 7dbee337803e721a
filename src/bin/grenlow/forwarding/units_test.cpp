// The three forwarding threads, each on its own against real UDP sockets on
// 127.0.0.1 and a fake data channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "forwarding/datagram_io.hpp"
#include "forwarding/stop_queue.hpp"
#include "forwarding/units.hpp"
#include "run_sequence.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/fake_data_channel.hpp"
#include "test_support/udp_pair.hpp"

namespace grenlow {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::CapturedLog;
using test::UdpPair;

bool contains(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

std::size_t drain_tokens(StopReceiver& stop) {
  std::size_t tokens = 0;
  while (take_stop_token(stop)) {
    ++tokens;
  }
  return tokens;
}

// ---- "UDP -> WRTC SQ" ----

struct ReaderRig {
  CapturedLog log;
  UdpPair sockets = UdpPair::make(100ms);
  std::pair<StopSender, StopReceiver> stop = make_stop_queue();
  std::pair<SqSender, SqReceiver> wrtc_sq = make_send_queue();
  std::pair<ShutdownSender, ShutdownReceiver> shutdown = make_shutdown_queue();
  std::thread thread;

  void start(std::optional<std::uint64_t> limit) {
    thread = std::thread(run_udp_to_wrtc_sq, UdpToWrtcSqInputs{
                                                 .pinned_cores = std::nullopt,
                                                 .timeout_count_max = limit,
                                                 .stop_sender = stop.first,
                                                 .stop_receiver = stop.second,
                                                 .wrtc_sq = std::move(wrtc_sq.first),
                                                 .socket = base::UniqueFd(::dup(sockets.tool.get())),
                                                 .shutdown = shutdown.first,
                                             });
  }
  ~ReaderRig() {
    (void)stop.first.try_send(true);
    if (thread.joinable()) {
      thread.join();
    }
  }
};

TEST(UdpToWrtcSq, CarriesEveryDatagramSizeAsAWholeBufferWithItsLength) {
  ReaderRig rig;
  rig.start(100);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, kMtu}) {
    SCOPED_TRACE(size);
    const auto datagram = bytes_of(size, static_cast<unsigned>(size));
    rig.sockets.peer_send(datagram);
    auto entry = rig.wrtc_sq.second.receive_for(5s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->len, size);
    ASSERT_EQ(entry->payload.size(), kMtu);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), entry->payload.begin()));
    EXPECT_TRUE(std::all_of(entry->payload.begin() + static_cast<std::ptrdiff_t>(size), entry->payload.end(),
                            [](std::byte b) { return b == std::byte{0}; }))
        << "the buffer after the datagram is zero";
  }
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  const auto records = rig.log.records();
  EXPECT_EQ(records.front(), "info Spawned thread: UDP -> WRTC SQ.");
  EXPECT_EQ(records.back(), "info [UDP -> WRTC SQ] Exiting thread (gracefully)...");
}

std::vector<std::string> starting_with(const std::vector<std::string>& records, const std::string& start) {
  std::vector<std::string> found;
  std::copy_if(records.begin(), records.end(), std::back_inserter(found),
               [&start](const std::string& record) { return record.rfind(start, 0) == 0; });
  return found;
}

constexpr const char* kDroppedLine = "warning Unable to save to the buffer: dropped ";

TEST(UdpToWrtcSq, DatagramLongerThanTheBufferIsDroppedWithAWarnAndTheReaderGoesOn) {
  ReaderRig rig;
  rig.start(100);
  rig.sockets.peer_send(bytes_of(kMtu + 1, 0xab));
  rig.sockets.peer_send(bytes_of(5, 3));
  auto entry = rig.wrtc_sq.second.receive_for(5s);
  ASSERT_TRUE(entry) << "the datagram after the long one still crosses";
  EXPECT_EQ(entry->len, 5u);
  const auto expected = bytes_of(5, 3);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entry->payload.begin()));
  EXPECT_TRUE(std::all_of(entry->payload.begin() + 5, entry->payload.end(), [](std::byte b) {
    return b == std::byte{0};
  })) << "nothing of the dropped datagram is left in the buffer";
  EXPECT_FALSE(rig.wrtc_sq.second.try_receive()) << "nothing truncated was forwarded";
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  const auto records = rig.log.records();
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(
      records[1],
      "warning Unable to save to the buffer: dropped 1 datagram(s) longer than 2040 bytes (the last: 2041 bytes)");
  EXPECT_EQ(records[2], "info [UDP -> WRTC SQ] Exiting thread (gracefully)...");
  EXPECT_EQ(drain_tokens(rig.stop.second), 0u);
  EXPECT_FALSE(rig.shutdown.second.try_take());
}

TEST(UdpToWrtcSq, ABurstOfLongDatagramsIsToldAtMostOnceASecondWithTheCounts) {
  constexpr std::size_t kBurst = 30;
  ReaderRig rig;
  const auto start = std::chrono::steady_clock::now();
  rig.start(100);
  for (std::size_t i = 1; i <= kBurst; ++i) {
    rig.sockets.peer_send(bytes_of(kMtu + i));
  }
  rig.sockets.peer_send(bytes_of(7));
  ASSERT_TRUE(rig.wrtc_sq.second.receive_for(5s));
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  const auto lines = starting_with(rig.log.records(), kDroppedLine);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string(kDroppedLine) + "1 datagram(s) longer than 2040 bytes (the last: 2041 bytes)")
      << "the first drop is told at once";
  // One line a second at most, plus the reader's last words.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 2) << ::testing::PrintToString(lines);
  std::size_t told = 0;
  for (const auto& line : lines) {
    told += std::stoul(line.substr(std::string(kDroppedLine).size()));
  }
  EXPECT_EQ(told, kBurst) << ::testing::PrintToString(lines);
  EXPECT_NE(lines.back().find("(the last: 2070 bytes)"), std::string::npos) << lines.back();
}

TEST(UdpToWrtcSq, InactivityPostsFourTokensAndNoticesThenEnds) {
  for (const std::uint64_t limit : {0u, 1u, 3u}) {
    SCOPED_TRACE(limit);
    ReaderRig rig;
    rig.start(limit);
    rig.thread.join();
    const auto records = rig.log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], "info Quitting due to inactivity... (No datagram has been received.)");
    EXPECT_EQ(records[2], "info [UDP -> WRTC SQ] Exiting thread (gracefully)...");
    EXPECT_EQ(drain_tokens(rig.stop.second), kInactivityStopCount);
    EXPECT_TRUE(rig.shutdown.second.try_take());
  }
}

TEST(UdpToWrtcSq, TrafficKeepsTheReaderAliveAcrossMoreWaitsThanTheLimit) {
  ReaderRig rig;
  rig.start(1);  // two quiet periods in a row would end it
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(60ms);  // under one 100 ms time-out each
    rig.sockets.peer_send(bytes_of(10));
    ASSERT_TRUE(rig.wrtc_sq.second.receive_for(5s)) << i;
  }
  EXPECT_FALSE(contains(rig.log.records(), "info Quitting due to inactivity... (No datagram has been received.)"));
}

TEST(UdpToWrtcSq, StopTokenEndsTheReaderBeforeItReceives) {
  ReaderRig rig;
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.sockets.peer_send(bytes_of(5));
  rig.start(100);
  rig.thread.join();
  EXPECT_FALSE(rig.wrtc_sq.second.try_receive());
  EXPECT_EQ(rig.log.records().back(), "info [UDP -> WRTC SQ] Exiting thread (gracefully)...");
}

TEST(UdpToWrtcSq, FullQueueDropsSilentlyAndTheReaderGoesOn) {
  ReaderRig rig;
  rig.start(100);
  for (std::size_t i = 0; i < kSendQueueCapacity + 20; ++i) {
    rig.sockets.peer_send(bytes_of(8, static_cast<unsigned>(i)));
  }
  // Wait until the reader has taken all of them from the socket.
  for (int i = 0; i < 200 && rig.wrtc_sq.second.size() < kSendQueueCapacity; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.wrtc_sq.second.size(), kSendQueueCapacity);
  // Still running: a new datagram gets through once there is room.
  while (rig.wrtc_sq.second.try_receive()) {
  }
  rig.sockets.peer_send(bytes_of(3));
  auto entry = rig.wrtc_sq.second.receive_for(5s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->len, 3u);
  EXPECT_EQ(rig.log.records().size(), 1u) << "drops are not logged";
}

// A backlog longer than one batch, waiting before the reader starts, with long
// datagrams among it: every other datagram crosses in order with its length
// and a zeroed tail, whichever batch and buffer it landed in.
TEST(UdpToWrtcSq, ABacklogCrossesInBatchesInOrderAndLongOnesAreDropped) {
  constexpr std::size_t kBacklog = kDatagramBatch * 2 + 5;
  ReaderRig rig;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < kBacklog; ++i) {
    const bool too_long = i % 7 == 3;
    const std::size_t size = too_long ? kMtu + 1 + i : (i * 97) % (kMtu + 1);
    rig.sockets.peer_send(bytes_of(size, static_cast<unsigned>(i)));
    if (!too_long) {
      sizes.push_back(i);
    }
  }
  rig.start(100);
  for (const std::size_t i : sizes) {
    SCOPED_TRACE(i);
    auto entry = rig.wrtc_sq.second.receive_for(5s);
    ASSERT_TRUE(entry);
    const auto expected = bytes_of((i * 97) % (kMtu + 1), static_cast<unsigned>(i));
    ASSERT_EQ(entry->len, expected.size());
    ASSERT_EQ(entry->payload.size(), kMtu);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entry->payload.begin()));
    EXPECT_TRUE(std::all_of(entry->payload.begin() + static_cast<std::ptrdiff_t>(expected.size()), entry->payload.end(),
                            [](std::byte b) { return b == std::byte{0}; }));
  }
  EXPECT_FALSE(rig.wrtc_sq.second.try_receive());
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  std::size_t told = 0;
  for (const auto& line : starting_with(rig.log.records(), kDroppedLine)) {
    told += std::stoul(line.substr(std::string(kDroppedLine).size()));
  }
  EXPECT_EQ(told, kBacklog - sizes.size());
}

// ---- "UDP SQ -> UDP" ----

struct WriterRig {
  CapturedLog log;
  UdpPair sockets = UdpPair::make(100ms);
  std::pair<StopSender, StopReceiver> stop = make_stop_queue();
  std::pair<SqSender, SqReceiver> udp_sq = make_send_queue();
  std::pair<ShutdownSender, ShutdownReceiver> shutdown = make_shutdown_queue();
  std::thread thread;

  void start(std::optional<std::uint64_t> limit, base::UniqueFd socket = {}) {
    if (!socket.valid()) {
      socket = base::UniqueFd(::dup(sockets.tool.get()));
    }
    thread = std::thread(run_udp_sq_to_udp, UdpSqToUdpInputs{
                                                .pinned_cores = std::nullopt,
                                                .timeout_count_max = limit,
                                                .stop_sender = stop.first,
                                                .stop_receiver = stop.second,
                                                .udp_sq = std::move(udp_sq.second),
                                                .socket = std::move(socket),
                                                .shutdown = shutdown.first,
                                                .wait_period = 50ms,
                                            });
  }
  ~WriterRig() {
    udp_sq.first.reset();
    if (thread.joinable()) {
      thread.join();
    }
  }
};

TEST(UdpSqToUdp, WritesEachWholePayloadAsOneDatagram) {
  WriterRig rig;
  rig.start(100);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, kMtu, std::size_t{4000}}) {
    SCOPED_TRACE(size);
    const auto message = bytes_of(size, 7);
    ASSERT_TRUE(rig.udp_sq.first.try_send(SqEntry{message, 0}));
    auto datagram = rig.sockets.peer_receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, message);
  }
  EXPECT_EQ(rig.log.records().front(), "info UDP SQ -> UDP started.");
}

// A queue fuller than one batch when the writer starts, with one payload no
// datagram can carry: every other payload leaves as one datagram, in order,
// the one that cannot is told and lost, and the writer goes on.
TEST(UdpSqToUdp, AFullQueueLeavesInBatchesAndOneUnsendablePayloadCostsOnlyItself) {
  constexpr std::size_t kCount = kDatagramBatch + 9;
  constexpr std::size_t kUnsendable = kDatagramBatch - 2;  // inside the first batch
  WriterRig rig;
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t size = i == kUnsendable ? 70000 : (i * 131) % 3000;
    ASSERT_TRUE(rig.udp_sq.first.try_send(SqEntry{bytes_of(size, static_cast<unsigned>(i)), 0}));
  }
  rig.start(100);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i == kUnsendable) {
      continue;
    }
    SCOPED_TRACE(i);
    auto datagram = rig.sockets.peer_receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, bytes_of((i * 131) % 3000, static_cast<unsigned>(i)));
  }
  EXPECT_FALSE(rig.sockets.peer_receive(200ms));
  rig.thread.join();  // it took the token it posted for the failure
  const auto records = rig.log.records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "warning OtherSocket: Unable to write data."), 1);
  EXPECT_TRUE(rig.shutdown.second.try_take());
}

TEST(UdpSqToUdp, ProducerGoneEndsForInactivityAfterLimitPlusOneQuickPasses) {
  for (const std::uint64_t limit : {0u, 3u, 50u}) {
    SCOPED_TRACE(limit);
    WriterRig rig;
    rig.udp_sq.first.reset();
    const auto start = std::chrono::steady_clock::now();
    rig.start(limit);
    rig.thread.join();
    // 50 empty waits of 50 ms would take 2.5 s; without a producer they pass at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto records = rig.log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], "info Quitting due to inactivity... (No data channel message has been received.)");
    EXPECT_EQ(records[2], "info Exiting UDP SQ -> UDP concurrency unit (gracefully)");
    EXPECT_EQ(drain_tokens(rig.stop.second), kInactivityStopCount);
    EXPECT_TRUE(rig.shutdown.second.try_take());
  }
}

TEST(UdpSqToUdp, StopTokenIsTakenAfterAnEmptyWait) {
  WriterRig rig;
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.start(100);
  rig.thread.join();
  const auto records = rig.log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "info Exiting UDP SQ -> UDP concurrency unit (gracefully)");
  EXPECT_FALSE(rig.shutdown.second.try_take());
}

TEST(UdpSqToUdp, WriteFailurePostsOneTokenAndOneNoticeAndGoesOn) {
  WriterRig rig;
  // A socket connected to a port where nothing listens: the refusal of one
  // datagram comes back as the failure of a later send.
  auto closed = test::bound_udp_socket();
  const auto gone = test::local_address(closed.get());
  closed.reset();
  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&gone), sizeof(gone)), 0);
  rig.start(100, std::move(socket));
  for (int i = 0; i < 20 && !contains(rig.log.records(), "warning OtherSocket: Unable to write data."); ++i) {
    (void)rig.udp_sq.first.try_send(SqEntry{bytes_of(4), 0});
    std::this_thread::sleep_for(20ms);
  }
  // The writer keeps going until it takes the token it posted itself.
  rig.thread.join();
  const auto records = rig.log.records();
  EXPECT_TRUE(contains(records, "warning OtherSocket: Unable to write data."));
  EXPECT_FALSE(contains(records, "info Quitting due to inactivity... (No data channel message has been received.)"));
  EXPECT_EQ(records.back(), "info Exiting UDP SQ -> UDP concurrency unit (gracefully)");
  EXPECT_TRUE(rig.shutdown.second.try_take());
}

// ---- "WRTC SQ -> WRTC" ----

struct SenderRig {
  CapturedLog log;
  boost::asio::io_context events;
  std::shared_ptr<test::FakeDataChannel> channel = std::make_shared<test::FakeDataChannel>(events);
  std::pair<StopSender, StopReceiver> stop = make_stop_queue();
  std::pair<SqSender, SqReceiver> wrtc_sq = make_send_queue();
  std::pair<ShutdownSender, ShutdownReceiver> shutdown = make_shutdown_queue();
  std::shared_ptr<std::atomic<bool>> channel_open;
  std::thread thread;

  void start() {
    thread = std::thread(run_wrtc_sq_to_wrtc, WrtcSqToWrtcInputs{
                                                  .pinned_cores = std::nullopt,
                                                  .wrtc_sq = std::move(wrtc_sq.second),
                                                  .stop_receiver = stop.second,
                                                  .label = "data",
                                                  .channel = channel,
                                                  .channel_open = channel_open,
                                                  .fatal = std::make_shared<FatalReport>(),
                                                  .shutdown = shutdown.first,
                                                  .wait_period = 50ms,
                                              });
  }
  ~SenderRig() {
    (void)stop.first.try_send(true);
    if (thread.joinable()) {
      thread.join();
    }
  }
};

TEST(WrtcSqToWrtc, SendsTheFirstLenBytesAsOneBinaryMessage) {
  SenderRig rig;
  rig.start();
  std::vector<std::vector<std::byte>> expected;
  for (const std::size_t len : {std::size_t{0}, std::size_t{5}, kMtu}) {
    auto buffer = bytes_of(kMtu, static_cast<unsigned>(len));
    expected.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
    ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{std::move(buffer), len}));
  }
  EXPECT_EQ(rig.channel->wait_sent(3, 5s), expected);
  const auto flags = rig.channel->sent_text_flags();
  EXPECT_TRUE(std::none_of(flags.begin(), flags.end(), [](bool text) { return text; }));
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  const auto records = rig.log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "info Spawned the thread: WRTC SQ (read) => DataChannel (write)");
  EXPECT_EQ(records[1], "info WRTC SQ -> WRTC");
  EXPECT_EQ(records[2], "info [WRTC SQ -> WRTC] Exiting thread (gracefully)...");
}

TEST(WrtcSqToWrtc, SendFailureEndsTheUnitWithItsTwoLinesAndNoToken) {
  SenderRig rig;
  rig.channel->fail_sends_with("association is gone");
  rig.start();
  ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), 9}));
  rig.thread.join();
  const auto records = rig.log.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2], "info DataConnection data: unable to send: association is gone.");
  EXPECT_EQ(records[3], "info Breaking the loop due to previous error: OtherSocket (read) => DataChannel (write)");
  EXPECT_EQ(records[4], "info [WRTC SQ -> WRTC] Exiting thread (gracefully)...");
  EXPECT_FALSE(rig.shutdown.second.try_take());
}

TEST(WrtcSqToWrtc, FailedSendOnAnOpenChannelDropsTheDatagramAndGoesOn) {
  SenderRig rig;
  rig.channel_open = std::make_shared<std::atomic<bool>>(true);
  rig.channel->fail_sends_with("the send buffer stayed full for 20 ms; message not sent");
  rig.start();
  for (std::size_t len = 1; len <= 3; ++len) {
    ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), len}));
  }
  for (int i = 0; i < 500 && rig.wrtc_sq.second.size() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  // Congestion over: the next datagram goes out.
  rig.channel->fail_sends_with("");
  ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu, 9), 4}));
  const auto sent = rig.channel->wait_sent(1, 5s);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().size(), 4u);
  for (const auto& message : sent) {
    EXPECT_GT(message.size(), 2u) << "the refused ones are not retried";
  }
  // The first drop is told at once; the two after it, within the same
  // second, wait for the next line (none came: nothing more was dropped).
  auto records = rig.log.records();
  ASSERT_EQ(records.size(), 3u) << "no line per dropped datagram, and the unit still runs";
  EXPECT_EQ(records[2],
            "warning Datagrams not carried to the peer: 1 refused by the data channel (congested), 0 lost "
            "on the path");

  // Once the channel is closing, a failed send ends the unit as usual, and
  // the session's totals are told, with what the channel abandoned.
  rig.channel->abandoned = 7;
  rig.channel_open->store(false);
  rig.channel->fail_sends_with("data channel 'data' is not open");
  ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), 5}));
  rig.thread.join();
  records = rig.log.records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[3], "info DataConnection data: unable to send: data channel 'data' is not open.");
  EXPECT_EQ(records[5],
            "warning This session did not carry 10 datagram(s) to the peer: 3 refused by the data "
            "channel, 7 lost on the path");
  EXPECT_EQ(records[6], "info [WRTC SQ -> WRTC] Exiting thread (gracefully)...");
}

// Drops go on: at most one line a second, each with the counts since the
// previous one (refused here, lost on the path as the channel counts them).
TEST(WrtcSqToWrtc, DropsAreToldAtMostOnceASecondWithTheCountsSinceTheLastLine) {
  SenderRig rig;
  rig.channel_open = std::make_shared<std::atomic<bool>>(true);
  rig.channel->fail_sends_with("the send buffer is full; message not sent");
  rig.start();
  const auto start = std::chrono::steady_clock::now();
  int offered = 0;
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    rig.channel->abandoned = static_cast<std::uint64_t>(offered);
    if (rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), 3})) {
      ++offered;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto records = rig.log.records();
  std::vector<std::string> warns;
  std::copy_if(records.begin(), records.end(), std::back_inserter(warns),
               [](const std::string& line) { return line.starts_with("warning "); });
  // The first at once, then one a second: three in 2.5 s (four on a slow
  // start), never one per datagram.
  EXPECT_GE(warns.size(), 3u);
  EXPECT_LE(warns.size(), 4u);
  EXPECT_GT(offered, 100);
  EXPECT_EQ(warns.front(),
            "warning Datagrams not carried to the peer: 1 refused by the data channel (congested), 0 lost on the path");
}

TEST(WrtcSqToWrtc, WithoutProducerItWaitsForAToken) {
  SenderRig rig;
  rig.wrtc_sq.first.reset();
  rig.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.log.records().size(), 2u) << "still running";
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.thread.join();
  EXPECT_EQ(rig.log.records().back(), "info [WRTC SQ -> WRTC] Exiting thread (gracefully)...");
}

TEST(WrtcSqToWrtc, TokenIsTakenAfterASuccessfulSend) {
  SenderRig rig;
  ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), 1}));
  ASSERT_TRUE(rig.wrtc_sq.first.try_send(SqEntry{bytes_of(kMtu), 2}));
  ASSERT_TRUE(rig.stop.first.try_send(true));
  rig.start();
  rig.thread.join();
  EXPECT_EQ(rig.channel->wait_sent(1, 0ms).size(), 1u) << "one send, then the token";
}

}  // namespace
}  // namespace grenlow
