// SCTP pairs joined directly by the in-memory pipe (no DTLS): association
// set-up under loss, messages of every size class, packet sizes, when SACKs
// leave, stream resets, bounded waiting for room, abort on close, and
// usrsctp's lifetime.
#include "sctp/sctp_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "sctp/ppid.hpp"
#include "test_support/executor_thread.hpp"
#include "test_support/memory_pipe.hpp"

namespace rtc::sctp {
namespace {

namespace net = boost::asio;
using test::Side;

struct Received {
  std::uint16_t stream;
  std::uint32_t ppid;
  std::vector<std::byte> data;
};

struct Endpoint {
  std::shared_ptr<SctpTransport> transport;
  std::atomic<bool> connected{false};
  std::atomic<int> closed{0};
  std::atomic<int> dry{0};
  std::atomic<bool> closed_failed{false};
  std::mutex mutex;
  std::vector<Received> messages;
  std::vector<std::pair<std::uint16_t, bool>> resets;  // stream, incoming
  // Runs on the executor after each message is recorded; set before traffic.
  std::function<void()> after_message;

  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::vector<Received> messages_copy() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::vector<std::pair<std::uint16_t, bool>> resets_copy() {
    std::lock_guard lock(mutex);
    return resets;
  }
};

std::vector<std::byte> pattern(std::size_t size, unsigned seed = 0) {
  std::vector<std::byte> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  }
  return out;
}

class SctpPair {
 public:
  explicit SctpPair(test::PipeOptions options = {}, SctpConfig base = {}) : SctpPair(options, base, base) {}
  SctpPair(test::PipeOptions options, SctpConfig a_config, SctpConfig b_config) {
    pipe_ = test::MemoryPipe::create(executor_.context(), options);
    make(a_, Side::A, a_config);
    make(b_, Side::B, b_config);
  }

  ~SctpPair() {
    executor_.run([this] {
      a_.transport.reset();
      b_.transport.reset();
    });
    executor_.stop();
  }

  // Connects both sides. With `handshake_lost`, the pipe is cut for that long
  // at the start: the first INITs are lost and sent again.
  bool connect(std::chrono::milliseconds handshake_lost = {}) {
    const bool cut = handshake_lost.count() > 0;
    if (cut) {
      pipe_->set_cut(true);
    }
    bool ok = true;
    executor_.run([&] { ok = a_.transport->connect() && b_.transport->connect(); });
    if (cut) {
      std::this_thread::sleep_for(handshake_lost);
      pipe_->set_cut(false);
    }
    return ok && test::wait_until([this] { return a_.connected && b_.connected; }, std::chrono::seconds(20));
  }

  Endpoint& a() { return a_; }
  Endpoint& b() { return b_; }
  test::MemoryPipe& pipe() { return *pipe_; }
  // The DATA chunks A has sent, by TSN (the flags of the first copy).
  std::map<std::uint32_t, std::uint8_t> data_chunks_from_a() {
    std::lock_guard lock(chunks_mutex_);
    return data_chunks_;
  }
  // The HEARTBEAT chunks A has sent.
  int heartbeats_from_a() {
    std::lock_guard lock(chunks_mutex_);
    return heartbeats_;
  }
  // The SACK chunks B has sent.
  int sacks_from_b() {
    std::lock_guard lock(chunks_mutex_);
    return sacks_from_b_;
  }
  test::ExecutorThread& executor() { return executor_; }

 private:
  void make(Endpoint& e, Side side, SctpConfig config) {
    config.executor = &executor_.context();
    SctpCallbacks callbacks;
    std::weak_ptr<test::MemoryPipe> pipe = pipe_;
    callbacks.send_packet = [this, pipe, side](std::span<const std::byte> packet) -> base::Status {
      note_chunks(side, packet);
      if (auto p = pipe.lock()) {
        p->send(side, packet);
      }
      return {};
    };
    callbacks.on_connected = [&e](std::uint16_t, std::uint16_t) { e.connected = true; };
    callbacks.on_message = [&e](std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> data) {
      {
        std::lock_guard lock(e.mutex);
        e.messages.push_back({stream, ppid, std::move(data)});
      }
      if (e.after_message) {
        e.after_message();
      }
    };
    callbacks.on_stream_reset = [&e](std::span<const std::uint16_t> streams, bool incoming) {
      std::lock_guard lock(e.mutex);
      for (auto s : streams) {
        e.resets.emplace_back(s, incoming);
      }
    };
    callbacks.on_sender_dry = [&e] { e.dry++; };
    callbacks.on_closed = [&e](bool failed, const std::string&) {
      e.closed_failed = failed;
      e.closed++;
    };
    auto transport = SctpTransport::create(config, std::move(callbacks));
    ASSERT_TRUE(transport) << transport.error().text();
    e.transport = *transport;
    pipe_->set_receiver(side, [&e](std::span<const std::byte> packet) {
      if (e.transport) {
        e.transport->receive_packet(packet);
      }
    });
  }

  void note_chunks(Side side, std::span<const std::byte> packet) {
    constexpr std::uint8_t kData = 0;
    constexpr std::uint8_t kSack = 3;
    constexpr std::uint8_t kHeartbeat = 4;
    std::lock_guard lock(chunks_mutex_);
    for (std::size_t at = kSctpCommonHeaderSize; at + 8 <= packet.size();) {
      const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(packet[at + i]); };
      const std::size_t length = (byte(2) << 8) | byte(3);
      if (length < 4) {
        break;
      }
      if (side == Side::B) {
        sacks_from_b_ += byte(0) == kSack ? 1 : 0;
      } else if (byte(0) == kData) {
        const std::uint32_t tsn = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
        data_chunks_.try_emplace(tsn, static_cast<std::uint8_t>(byte(1)));
      } else if (byte(0) == kHeartbeat) {
        ++heartbeats_;
      }
      at += (length + 3) & ~std::size_t{3};
    }
  }

  test::ExecutorThread executor_;
  std::shared_ptr<test::MemoryPipe> pipe_;
  std::mutex chunks_mutex_;
  std::map<std::uint32_t, std::uint8_t> data_chunks_;
  int heartbeats_ = 0;
  int sacks_from_b_ = 0;
  Endpoint a_;
  Endpoint b_;
};

struct LossCase {
  const char* name;
  double loss_percent;
  std::uint32_t seed;
};

class SctpConnect : public testing::TestWithParam<LossCase> {};

TEST_P(SctpConnect, SimultaneousOpenSucceeds) {
  SctpPair pair({.loss_percent = GetParam().loss_percent, .seed = GetParam().seed});
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_loss_percent(0);
  ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(10), {}, nullptr));
  ASSERT_TRUE(pair.b().transport->send(2, kPpidString, pattern(20), {}, nullptr));
  ASSERT_TRUE(test::wait_until([&] { return pair.a().message_count() == 1 && pair.b().message_count() == 1; }));
  EXPECT_EQ(pair.b().messages_copy()[0].stream, 1);
  EXPECT_EQ(pair.b().messages_copy()[0].ppid, kPpidBinary);
  EXPECT_EQ(pair.a().messages_copy()[0].ppid, kPpidString);
  EXPECT_EQ(pair.a().messages_copy()[0].data, pattern(20));
}

INSTANTIATE_TEST_SUITE_P(Loss, SctpConnect,
                         testing::Values(LossCase{"lossless", 0, 1}, LossCase{"loss20_seed5", 20, 5},
                                         LossCase{"loss30_seed9", 30, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SctpMessages, EverySizeArrivesWholeAndPacketsFitTheMtu) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  // One byte, just under and over one packet, two packets, and large ones
  // that usrsctp delivers in pieces.
  const std::vector<std::size_t> sizes = {1, 1100, 1200, 2040, 5000, 65536, 200000, 262144};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto sent = pair.a().transport->send(3, kPpidBinary, pattern(sizes[i], i), {}, nullptr);
    ASSERT_TRUE(sent) << sizes[i] << ": " << sent.error().text();
  }
  ASSERT_TRUE(test::wait_until([&] { return pair.b().message_count() == sizes.size(); }));
  auto received = pair.b().messages_copy();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(received[i].data.size(), sizes[i]);
    EXPECT_TRUE(received[i].data == pattern(sizes[i], i));
  }
  EXPECT_LE(pair.pipe().stats(Side::A).largest, kSctpMtu);
  EXPECT_GT(pair.pipe().stats(Side::A).largest, kSctpMtu - 64) << "packets are filled up to the MTU";
}

// A packet damaged on the way fails its checksum and is dropped; the
// retransmission carries the data intact.
TEST(SctpMessages, CorruptedPacketsAreDroppedAndDataArrivesIntact) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_corrupt_percent(15);
  constexpr std::size_t kCount = 100;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(1500, i), {}, nullptr));
  }
  ASSERT_TRUE(test::wait_until([&] { return pair.b().message_count() == kCount; }, std::chrono::seconds(30)));
  auto received = pair.b().messages_copy();
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(received[i].data == pattern(1500, i)) << i;
  }
  EXPECT_EQ(pair.b().closed, 0);
}

TEST(SctpMessages, MessageOverTheReceiveLimitIsDroppedAndLaterOnesArrive) {
  SctpConfig config;
  config.max_receive_message_size = 4096;
  SctpPair pair({}, config);
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(4097), {}, nullptr));
  ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(4096), {}, nullptr));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().message_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(pair.b().message_count(), 1u);
  EXPECT_EQ(pair.b().messages_copy()[0].data.size(), 4096u);
}

TEST(SctpMessages, UnorderedAndPartiallyReliableOptionsAreAccepted) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  const std::vector<SendOptions> options = {
      {.unordered = true, .policy = PrPolicy::MaxRetransmits, .value = 0},
      {.unordered = false, .policy = PrPolicy::MaxRetransmits, .value = 3},
      {.unordered = true, .policy = PrPolicy::MaxLifetime, .value = 100},
      {.unordered = true, .policy = PrPolicy::Reliable, .value = 0},
  };
  for (const auto& o : options) {
    ASSERT_TRUE(pair.a().transport->send(5, kPpidBinary, pattern(100), o, nullptr));
  }
  EXPECT_TRUE(test::wait_until([&] { return pair.b().message_count() == options.size(); }));
}

TEST(SctpReset, OutgoingResetIsSeenAsIncomingByThePeer) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.a().transport->send(4, kPpidBinary, pattern(10), {}, nullptr));
  pair.executor().run([&] { ASSERT_TRUE(pair.a().transport->reset_stream(4)); });
  ASSERT_TRUE(test::wait_until([&] { return !pair.a().resets_copy().empty() && !pair.b().resets_copy().empty(); }));
  EXPECT_EQ(pair.a().resets_copy()[0], std::make_pair(std::uint16_t{4}, false));
  EXPECT_EQ(pair.b().resets_copy()[0], std::make_pair(std::uint16_t{4}, true));
  // Data queued before the reset is delivered first.
  EXPECT_EQ(pair.b().message_count(), 1u);
}

TEST(SctpSend, FullBufferFailsAfterTheBoundedWait) {
  SctpConfig config;
  config.max_send_budget = std::size_t{64} * 1024;
  SctpPair pair({}, config);
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_cut(true);  // nothing is acknowledged any more
  base::Status status;
  int accepted = 0;
  for (int i = 0; i < 1000 && status; ++i) {
    status = pair.a().transport->send(1, kPpidBinary, pattern(1000), {}, nullptr);
    accepted += status ? 1 : 0;
  }
  ASSERT_FALSE(status) << "the buffer never filled";
  EXPECT_NE(status.error().text().find("send buffer stayed full"), std::string::npos) << status.error().text();
  EXPECT_LT(accepted * 1000, 2 * 64 * 1024);
  EXPECT_GT(pair.a().transport->buffered_amount(), 32u * 1024);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pair.a().transport->send(1, kPpidBinary, pattern(1000), {}, nullptr));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, kSendRoomWait);
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(SctpSend, OnTheExecutorAFullBufferFailsWithoutWaiting) {
  // A wait on the executor could never end early: the acknowledgements that
  // make room are processed on that thread. With a room wait longer than the
  // limit given to the task, only a send that does not wait lets it finish.
  SctpConfig config;
  config.max_send_budget = std::size_t{64} * 1024;
  config.send_room_wait = std::chrono::minutes(2);
  SctpPair pair({}, config);
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_cut(true);
  base::Status status;
  int accepted = 0;
  bool found_no_room = false;
  ASSERT_TRUE(pair.executor().run(
      [&] {
        for (int i = 0; i < 1000 && status; ++i) {
          status = pair.a().transport->send(1, kPpidBinary, pattern(1000), {}, &found_no_room);
          accepted += status ? 1 : 0;
        }
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(status) << "the buffer never filled";
  EXPECT_NE(status.error().text().find("send buffer is full"), std::string::npos) << status.error().text();
  EXPECT_TRUE(found_no_room);
  EXPECT_GT(accepted, 0);
}

struct StaleCase {
  const char* name;
  std::chrono::milliseconds queue_target;
  bool accepted;
};

class SctpStale : public testing::TestWithParam<StaleCase> {};

// Data that sat in the send buffer longer than a round trip plus the queue
// target makes the next partially reliable message wait, and fail when
// nothing moves; the same amount of data that is still fresh does not.
TEST_P(SctpStale, OldQueuedDataHoldsBackNewMessages) {
  SctpConfig config;
  config.min_send_budget = std::size_t{8} * 1024;
  config.send_queue_target = GetParam().queue_target;
  SctpPair pair({}, config);
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_cut(true);  // what is sent now stays in the buffer
  // Partially reliable, but with a lifetime that outlasts the test: nothing
  // is abandoned while it runs.
  const SendOptions options{.unordered = true, .policy = PrPolicy::MaxLifetime, .value = 60000};
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(1000), options, nullptr)) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ages the queued data
  const auto status = pair.a().transport->send(1, kPpidBinary, pattern(1000), options, nullptr);
  EXPECT_EQ(static_cast<bool>(status), GetParam().accepted) << (status ? "sent" : status.error().text());
  // A reliable message is not held back by age: it waits behind whatever
  // the reliable data ahead of it needs.
  EXPECT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(1000), {}, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Targets, SctpStale,
                         testing::Values(StaleCase{"FiftyMilliseconds", std::chrono::milliseconds(50), false},
                                         StaleCase{"HalfAnHour", std::chrono::minutes(30), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an overload with heavy loss the sender must take new messages again
// as soon as the path is clean. A sender that waited for room on every
// refused message (20 ms each) stayed refused for seconds, until a backed-off
// retransmission timer emptied the buffer.
TEST(SctpOverload, PartiallyReliableSendsResumeRightAfterHeavyLoss) {
  SctpConfig config;
  config.max_send_budget = std::size_t{64} * 1024;
  SctpPair pair({}, config);
  ASSERT_TRUE(pair.connect());
  const SendOptions options{.unordered = true, .policy = PrPolicy::MaxRetransmits, .value = 0};
  constexpr std::size_t kOverloadSize = 1200;
  constexpr std::size_t kAfterSize = 1000;
  pair.pipe().set_loss_percent(90);
  int refused = 0;
  const auto overload_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < overload_end) {
    refused += pair.a().transport->send(1, kPpidBinary, pattern(kOverloadSize), options, nullptr) ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_GT(refused, 0) << "the budget never filled";
  pair.pipe().set_loss_percent(0);
  // One second at a rate the clean path carries easily.
  int sent = 0;
  for (int i = 0; i < 200; ++i) {
    sent += pair.a().transport->send(1, kPpidBinary, pattern(kAfterSize), options, nullptr) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto delivered_after = [&] {
    const auto messages = pair.b().messages_copy();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& message) { return message.data.size() == kAfterSize; });
  };
  ASSERT_TRUE(test::wait_until([&] { return delivered_after() >= sent; }, std::chrono::seconds(2)));
  EXPECT_GE(sent, 150) << "the sender stayed refused after the loss ended (" << sent << " of 200 admitted)";
}

// A message sent while nothing is outstanding asks for an immediate SACK (the
// I bit, RFC 7053): the peer, which may hold a lone packet's SACK for 200 ms,
// would otherwise answer only after our retransmission timeout. A message
// sent behind one still unacknowledged does not ask.
TEST(SctpSack, OnlyAMessageSentAloneAsksForAnImmediateSack) {
  SctpConfig slow_acks;  // as pion, Chromium and Firefox may
  slow_acks.delayed_sack = std::chrono::milliseconds(200);
  SctpPair pair({}, SctpConfig{}, slow_acks);
  ASSERT_TRUE(pair.connect());
  const SendOptions options{.unordered = true, .policy = PrPolicy::MaxRetransmits, .value = 0};
  const auto send = [&] { ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(100), options, nullptr)); };
  const auto wait_dry = [&](int before) {
    ASSERT_TRUE(test::wait_until([&] { return pair.a().dry.load() > before; }, std::chrono::seconds(5)));
  };
  int dry = pair.a().dry.load();
  send();  // alone
  wait_dry(dry);
  dry = pair.a().dry.load();
  pair.pipe().set_cut(true);  // nothing is acknowledged: the next two queue up
  send();                     // alone
  send();                     // behind the one before
  pair.pipe().set_cut(false);
  wait_dry(dry);
  send();  // alone again
  dry = pair.a().dry.load();
  wait_dry(dry);
  // A message the send buffer cannot hold is refused and leaves nothing
  // outstanding: the next one is still alone.
  ASSERT_FALSE(pair.a().transport->send(1, kPpidBinary, pattern(kSendBufferSize + 1), options, nullptr));
  send();
  constexpr std::uint8_t kImmediate = 0x08;
  std::vector<bool> asked;
  for (const auto& [tsn, flags] : pair.data_chunks_from_a()) {
    asked.push_back((flags & kImmediate) != 0);
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, true, false, true, true}));
}

// A reader that posts its work to the executor from on_message (as a data
// channel does) gets the message before the SACK for it leaves: sending a
// packet can cost more than the reader's whole handler.
TEST(SctpSack, TheSackLeavesAfterTheReadersPostedWork) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  struct Seen {
    int at_message = -1;
    int in_posted_work = -1;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  pair.b().after_message = [&] {
    {
      std::lock_guard lock(mutex);
      seen.push_back({.at_message = pair.sacks_from_b()});
    }
    net::post(pair.executor().context(), [&, index = seen.size() - 1] {
      std::lock_guard lock(mutex);
      seen[index].in_posted_work = pair.sacks_from_b();
    });
  };
  const SendOptions options{.unordered = true, .policy = PrPolicy::MaxRetransmits, .value = 0};
  for (int i = 0; i < 3; ++i) {
    const int sacks = pair.sacks_from_b();
    ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(1000), options, nullptr));
    ASSERT_TRUE(test::wait_until([&] { return pair.sacks_from_b() > sacks; }, std::chrono::seconds(5)));
  }
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return seen.size() == 3 && seen.back().in_posted_work >= 0;
      },
      std::chrono::seconds(5)));
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].in_posted_work, seen[i].at_message);
  }
  EXPECT_LT(seen[0].at_message, seen[2].at_message);  // each message was acknowledged in turn
}

// `count` 500-byte messages each way, 200 a second, on stream 1 of a channel
// that never retransmits; then a second for the last to arrive. Gives the
// number send() refused on A and on B.
std::pair<int, int> send_both_ways(SctpPair& pair, int count) {
  const SendOptions options{.unordered = true, .policy = PrPolicy::MaxRetransmits, .value = 0};
  int refused_by_a = 0;
  int refused_by_b = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    refused_by_a += pair.a().transport->send(1, kPpidBinary, pattern(500), options, nullptr) ? 0 : 1;
    refused_by_b += pair.b().transport->send(1, kPpidBinary, pattern(500), options, nullptr) ? 0 : 1;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(5) * (i + 1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {refused_by_a, refused_by_b};
}

// Loss of 20 % each way, 200 messages a second each way: each direction
// delivers about what the path carries. With a 200 ms floor under the
// retransmission timeout, each expiry stalled a direction for that long (and
// the next, doubled, for longer), and about a tenth more was lost waiting.
TEST(SctpLoss, SteadyLossCostsLittleMoreThanThePath) {
  constexpr double kLossPercent = 20;
  constexpr int kMessages = 1000;
  SctpPair pair({.seed = 7, .latency = std::chrono::microseconds(100)});
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_loss_percent(kLossPercent);
  (void)send_both_ways(pair, kMessages);
  const double path = 1 - kLossPercent / 100;
  EXPECT_GE(static_cast<double>(pair.b().message_count()) / kMessages, path - 0.07);
  EXPECT_GE(static_cast<double>(pair.a().message_count()) / kMessages, path - 0.07);
}

// A long path with random loss: 110 ms round trip, 10 % each way, 200
// messages a second each way. Each direction delivers what the path
// carries, and every message not delivered is accounted for: refused by
// send() or abandoned after sending. Before, each abandoned message halved
// the congestion window (and the window never grew back for this flow), a
// FORWARD TSN skipped only one loss per round trip so the peer's cumulative
// TSN fell behind without end, and the buffer of messages held behind the
// losses filled the send budget: 0.3-0.5 of the messages came through.
TEST(SctpLoss, ALongLossyPathCarriesWhatThePathCarries) {
  constexpr double kLossPercent = 10;
  constexpr int kMessages = 1200;
  SctpPair pair({.seed = 11, .latency = std::chrono::milliseconds(55)});
  ASSERT_TRUE(pair.connect());
  pair.pipe().set_loss_percent(kLossPercent);
  const auto [refused_by_a, refused_by_b] = send_both_ways(pair, kMessages);
  // The margin is for a busy machine (ctest -j): a stalled executor makes
  // messages stale, and they are refused.
  const double path = 1 - kLossPercent / 100;
  const auto delivered_to_b = static_cast<int>(pair.b().message_count());
  const auto delivered_to_a = static_cast<int>(pair.a().message_count());
  EXPECT_GE(static_cast<double>(delivered_to_b) / kMessages, path - 0.08) << refused_by_a << " refused";
  EXPECT_GE(static_cast<double>(delivered_to_a) / kMessages, path - 0.08) << refused_by_b << " refused";
  // The counts meet within a few messages still unresolved at the end.
  const auto abandoned_by_a = static_cast<int>(pair.a().transport->messages_abandoned(1));
  const auto abandoned_by_b = static_cast<int>(pair.b().transport->messages_abandoned(1));
  EXPECT_GT(abandoned_by_a, 0);
  EXPECT_NEAR(refused_by_a + abandoned_by_a, kMessages - delivered_to_b, 5);
  EXPECT_NEAR(refused_by_b + abandoned_by_b, kMessages - delivered_to_a, 5);
}

// Both INITs are lost and sent again after usrsctp's first time-out (1 s):
// usrsctp takes the whole second as its first round-trip sample and would
// start with a timeout of about three seconds, on a path of microseconds.
// Heartbeats after the handshake replace that estimate.
TEST(SctpRoundTrip, AHandshakeSentTwiceLeavesNoLongTimeout) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect(std::chrono::milliseconds(300)));
  for (Endpoint* side : {&pair.a(), &pair.b()}) {
    EXPECT_TRUE(test::wait_until(
        [&] { return side->transport->retransmission_timeout() <= std::chrono::milliseconds(kRtoMinMs); },
        std::chrono::seconds(3)))
        << side->transport->retransmission_timeout().count() << " ms";
  }
}

// The heartbeats that bring the timeout down after the handshake stop once it
// no longer falls, where the path's own round trip holds it above the floor:
// on a long path (no answer within a check's worth of heartbeats) and on one
// whose timeout falls to the path's and settles there.
struct ProbeCase {
  const char* name;
  std::chrono::milliseconds one_way;
  bool handshake_sent_twice;
};

class SctpRoundTripProbes : public testing::TestWithParam<ProbeCase> {};

TEST_P(SctpRoundTripProbes, StopWhenTheTimeoutNoLongerFalls) {
  SctpPair pair({.latency = GetParam().one_way});
  ASSERT_TRUE(
      pair.connect(GetParam().handshake_sent_twice ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0)));
  // Done once no heartbeat has gone for a while (the periodic ones are
  // seconds apart).
  int seen = -1;
  for (int round = 0; round < 20 && pair.heartbeats_from_a() != seen; ++round) {
    seen = pair.heartbeats_from_a();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(pair.heartbeats_from_a(), seen) << "heartbeats still going after 6 s";
  const auto timeout = pair.a().transport->retransmission_timeout();
  EXPECT_GT(timeout, std::chrono::milliseconds(kRtoMinMs)) << "the floor, not the rule, stopped them";
  EXPECT_GT(seen, 0) << "the handshake left a long timeout: heartbeats measure the path";
  EXPECT_LT(seen, static_cast<int>(kRoundTripProbesMax) * 3 / 4) << timeout.count() << " ms";
  EXPECT_LE(timeout, GetParam().one_way * 2 * 3) << seen << " heartbeats";
}

INSTANTIATE_TEST_SUITE_P(Paths, SctpRoundTripProbes,
                         testing::Values(ProbeCase{"long", std::chrono::milliseconds(50), false},
                                         ProbeCase{"settling", std::chrono::milliseconds(30), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SctpClose, CloseAbortsAndThePeerSeesTheAssociationEnd) {
  SctpPair pair;
  ASSERT_TRUE(pair.connect());
  pair.executor().run([&] { pair.a().transport->close(); });
  ASSERT_TRUE(test::wait_until([&] { return pair.b().closed > 0; }));
  EXPECT_FALSE(pair.b().closed_failed) << "the peer's abort is its close, not a failure";
  EXPECT_EQ(pair.a().closed, 0) << "a local close reports nothing";
  EXPECT_FALSE(pair.a().transport->send(1, kPpidBinary, pattern(1), {}, nullptr));
  EXPECT_FALSE(pair.b().transport->send(1, kPpidBinary, pattern(1), {}, nullptr));
  EXPECT_EQ(pair.a().transport->buffered_amount(), 0u);
  pair.executor().run([&] { pair.a().transport->close(); });  // again: harmless
}

TEST(SctpLifetime, ManyTransportsComeAndGo) {
  // usrsctp is initialised and finished again as transports come and go;
  // a late packet to a closed transport goes nowhere.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SctpPair pair;
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.a().transport->send(1, kPpidBinary, pattern(3000), {}, nullptr));
    pair.executor().run([&] {
      pair.b().transport->close();
      pair.b().transport->receive_packet(pattern(100));
    });
  }
}

}  // namespace
}  // namespace rtc::sctp
