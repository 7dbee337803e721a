// Two associations (DTLS + SCTP + DCEP) joined by the in-memory pipe, with
// the executor on its own thread: channels opened both ways, every message
// kind, size limits, closing handshakes, closing without a transport,
// concurrent senders, and a refused certificate.
#include "transport/association.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dcep/data_channel.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "sctp/sctp_tuning.hpp"
#include "test_support/executor_thread.hpp"
#include "test_support/memory_pipe.hpp"

namespace rtc {
namespace {

using Kind = DataChannelEvent::Kind;
using test::Side;

std::vector<std::byte> pattern(std::size_t size, unsigned seed = 0) {
  std::vector<std::byte> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::byte>((i * 7 + seed) & 0xff);
  }
  return out;
}

std::vector<std::byte> text(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

// Records a channel's events, checking that they arrive on the executor.
class Recorder {
 public:
  Recorder(std::shared_ptr<RTCDataChannel> channel, test::ExecutorThread& executor)
      : channel_(std::move(channel)), executor_(executor) {
    channel_->on_event([this, &executor](DataChannelEvent event) {
      std::lock_guard lock(mutex_);
      if (!executor.on_executor()) {
        off_executor_ = true;
      }
      events_.push_back(std::move(event));
    });
  }

  // Events are delivered on the executor: unregister there, so no delivery
  // runs into a destroyed recorder.
  ~Recorder() {
    executor_.run([this] { channel_->on_event(nullptr); });
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<DataChannelEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (const auto& e : events()) {
      out.push_back(e.kind);
    }
    return out;
  }
  std::vector<DataChannelEvent> messages() {
    std::vector<DataChannelEvent> out;
    for (auto& e : events()) {
      if (e.kind == Kind::Message) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  std::size_t count(Kind kind) {
    std::size_t n = 0;
    for (const auto& e : events()) {
      n += e.kind == kind ? 1 : 0;
    }
    return n;
  }
  bool wait_for(Kind kind, std::size_t n = 1, std::chrono::milliseconds limit = test::kDefaultWait) {
    return test::wait_until([&] { return count(kind) >= n; }, limit);
  }
  bool off_executor() {
    std::lock_guard lock(mutex_);
    return off_executor_;
  }
  RTCDataChannel& channel() { return *channel_; }
  std::shared_ptr<RTCDataChannel> handle() { return channel_; }

 private:
  std::shared_ptr<RTCDataChannel> channel_;
  test::ExecutorThread& executor_;
  std::mutex mutex_;
  std::vector<DataChannelEvent> events_;
  bool off_executor_ = false;
};

struct Peer {
  std::shared_ptr<Association> association;
  // Executor only: channels made before the association was up, opened
  // when it is, or ended when it fails (as the peer connection does).
  bool connected = false;
  std::vector<std::shared_ptr<dcep::DataChannel>> unopened;
  std::mutex mutex;
  std::vector<AssociationState> states;
  std::string last_reason;
  std::vector<std::shared_ptr<RTCDataChannel>> remote_channels;

  bool has_state(AssociationState s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::shared_ptr<RTCDataChannel> remote_channel(std::size_t i = 0) {
    std::lock_guard lock(mutex);
    return i < remote_channels.size() ? remote_channels[i] : nullptr;
  }
  std::string reason() {
    std::lock_guard lock(mutex);
    return last_reason;
  }
};

struct PairOptions {
  test::PipeOptions pipe;
  std::size_t a_remote_max = kDefaultRemoteMaxMessageSize;  // what A believes B accepts
  std::size_t b_remote_max = kLocalMaxMessageSize;
  bool b_expects_impostor = false;
};

// A is the DTLS client (even stream ids), B the server (odd ones).
class AssociationPair {
 public:
  explicit AssociationPair(PairOptions options = {}) {
    pipe_ = test::MemoryPipe::create(executor_.context(), options.pipe);
    auto cert_a = dtls::Certificate::generate();
    auto cert_b = dtls::Certificate::generate();
    auto other = dtls::Certificate::generate();
    EXPECT_TRUE(cert_a && cert_b && other);
    make(a_, Side::A, true, *cert_a, (*cert_b)->fingerprint_sha256(), options.a_remote_max);
    make(b_, Side::B, false, *cert_b,
         options.b_expects_impostor ? (*other)->fingerprint_sha256() : (*cert_a)->fingerprint_sha256(),
         options.b_remote_max);
  }

  ~AssociationPair() {
    executor_.run([this] {
      a_.association.reset();
      b_.association.reset();
    });
    executor_.stop();
  }

  void start() {
    executor_.run([this] {
      b_.association->start();
      a_.association->start();
    });
  }

  bool wait_connected() {
    return test::wait_until(
        [this] { return a_.has_state(AssociationState::Connected) && b_.has_state(AssociationState::Connected); });
  }

  // A channel of the given kind, opened now or once the association is up.
  std::shared_ptr<RTCDataChannel> create(Peer& peer, std::string label, DataChannelInit init) {
    std::shared_ptr<RTCDataChannel> channel;
    executor_.run([&] {
      auto settings = dcep::ChannelSettings::from_init(std::move(label), init);
      ASSERT_TRUE(settings) << settings.error().text();
      auto made = std::make_shared<dcep::DataChannel>(executor_.context(), std::move(*settings));
      channel = made;
      if (!peer.connected) {
        peer.unopened.push_back(made);
      } else if (auto opened = peer.association->open_channel(made); !opened) {
        ADD_FAILURE() << opened.error().text();
      }
    });
    return channel;
  }

  Peer& a() { return a_; }
  Peer& b() { return b_; }
  test::MemoryPipe& pipe() { return *pipe_; }
  test::ExecutorThread& executor() { return executor_; }

 private:
  void make(Peer& peer, Side side, bool client, const std::shared_ptr<const dtls::Certificate>& cert,
            std::string remote_fingerprint, std::size_t remote_max) {
    std::weak_ptr<test::MemoryPipe> pipe = pipe_;
    AssociationConfig config;
    config.executor = &executor_.context();
    config.certificate = cert;
    config.dtls_client = client;
    config.remote_fingerprint_sha256 = std::move(remote_fingerprint);
    config.remote_max_message_size = remote_max;
    config.send_datagram = [pipe, side](std::span<const std::byte> datagram) {
      if (auto p = pipe.lock()) {
        p->send(side, datagram);
      }
    };
    config.on_state = [&peer](AssociationState state, const std::string& reason) {
      if (state == AssociationState::Connected) {
        peer.connected = true;
        for (const auto& channel : std::exchange(peer.unopened, {})) {
          EXPECT_TRUE(peer.association->open_channel(channel));
        }
      } else if (state == AssociationState::Failed) {
        for (const auto& channel : std::exchange(peer.unopened, {})) {
          channel->set_closed(reason);
        }
      }
      std::lock_guard lock(peer.mutex);
      peer.states.push_back(state);
      peer.last_reason = reason;
    };
    config.on_remote_channel = [&peer](std::shared_ptr<RTCDataChannel> channel) {
      std::lock_guard lock(peer.mutex);
      peer.remote_channels.push_back(std::move(channel));
    };
    auto association = Association::create(std::move(config));
    ASSERT_TRUE(association) << association.error().text();
    peer.association = *association;
    pipe_->set_receiver(side, [&peer](std::span<const std::byte> datagram) {
      if (peer.association) {
        peer.association->receive_datagram(datagram);
      }
    });
  }

  test::ExecutorThread executor_;
  std::shared_ptr<test::MemoryPipe> pipe_;
  Peer a_;
  Peer b_;
};

DataChannelInit tool_channel() {
  DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  init.protocol = "raw";
  return init;
}

// The offering side's view of the tool's channel: announced in band with
// the exact parameters, stream ids by DTLS role, open on both sides.
TEST(AssociationChannels, OpenedBothWaysWithDcep) {
  AssociationPair pair;
  auto a_data = pair.create(pair.a(), "data", tool_channel());  // before the association is up
  ASSERT_TRUE(a_data);
  EXPECT_FALSE(a_data->id());
  Recorder a_rec(a_data, pair.executor());
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  auto b_seen = pair.b().remote_channel();
  EXPECT_EQ(b_seen->label(), "data");
  EXPECT_EQ(b_seen->protocol(), "raw");
  ASSERT_TRUE(a_data->id());
  EXPECT_EQ(*a_data->id() % 2, 0) << "the DTLS client uses even stream ids";
  EXPECT_EQ(b_seen->id(), a_data->id());
  Recorder b_seen_rec(b_seen, pair.executor());
  ASSERT_TRUE(b_seen_rec.wait_for(Kind::Open)) << "the Open event waits for the consumer";

  // B opens one of its own, after the association is up.
  DataChannelInit reliable;
  reliable.protocol = "p2";
  auto b_own = pair.create(pair.b(), "second", reliable);
  ASSERT_TRUE(b_own && b_own->id());
  EXPECT_EQ(*b_own->id() % 2, 1) << "the DTLS server uses odd stream ids";
  ASSERT_TRUE(test::wait_until([&] { return pair.a().remote_channel() != nullptr; }));
  EXPECT_EQ(pair.a().remote_channel()->label(), "second");
  EXPECT_EQ(pair.a().remote_channel()->protocol(), "p2");
  EXPECT_EQ(pair.a().remote_channel()->id(), b_own->id());
  EXPECT_FALSE(a_rec.off_executor());
  EXPECT_FALSE(b_seen_rec.off_executor());
}

struct MessageCase {
  const char* name;
  std::size_t size;
  bool is_text;
};

class AssociationMessages : public testing::TestWithParam<DataChannelInit> {};

// Every message kind crosses both ways with its flag: binary, text, both
// empty PPIDs, a full 2040-byte datagram and the peer's maximum.
TEST_P(AssociationMessages, EveryKindCrossesBothWays) {
  AssociationPair pair;
  auto a_ch = pair.create(pair.a(), "data", GetParam());
  Recorder a_rec(a_ch, pair.executor());
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  Recorder b_rec(pair.b().remote_channel(), pair.executor());
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(b_rec.wait_for(Kind::Open));

  const std::vector<MessageCase> cases = {
      {"binary", 100, false},
      {"text", 100, true},
      {"empty_binary", 0, false},
      {"empty_text", 0, true},
      {"datagram", 2040, false},
      {"two_packets", 1500, true},
      {"max_a_to_b", kDefaultRemoteMaxMessageSize, false},
  };
  // A believes B takes 64 KiB; B believes A takes 256 KiB.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto sent = a_ch->send(pattern(cases[i].size, i), cases[i].is_text);
    ASSERT_TRUE(sent) << sent.error().text();
    std::size_t size_back = std::string_view(cases[i].name) == "max_a_to_b" ? kLocalMaxMessageSize : cases[i].size;
    auto back = b_rec.channel().send(pattern(size_back, i + 100), cases[i].is_text);
    ASSERT_TRUE(back) << back.error().text();
    // Keep order simple to check even on unordered channels: one at a time.
    ASSERT_TRUE(test::wait_until([&] { return b_rec.messages().size() == i + 1 && a_rec.messages().size() == i + 1; }));
    auto at_b = b_rec.messages().back();
    auto at_a = a_rec.messages().back();
    EXPECT_EQ(at_b.data, pattern(cases[i].size, i));
    EXPECT_EQ(at_b.is_text, cases[i].is_text);
    EXPECT_EQ(at_a.data, pattern(size_back, i + 100));
    EXPECT_EQ(at_a.is_text, cases[i].is_text);
  }
  // Every datagram on the path stays within the packet size we chose.
  EXPECT_LE(pair.pipe().stats(Side::A).largest, sctp::kMaxDatagramSize);
  EXPECT_LE(pair.pipe().stats(Side::B).largest, sctp::kMaxDatagramSize);
}

// A 1200-byte message leaves in one packet; one byte more takes two. Counted
// on a quiet path: the receiver's SACKs travel the other way.
TEST(AssociationPackets, A1200ByteMessageTravelsInOnePacket) {
  AssociationPair pair;
  auto a_ch = pair.create(pair.a(), "data", tool_channel());
  Recorder a_rec(a_ch, pair.executor());
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  Recorder b_rec(pair.b().remote_channel(), pair.executor());
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  // The ACK has arrived and every handshake packet is acknowledged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::pair<std::size_t, std::uint64_t> cases[] = {{1200, 1}, {1201, 2}};
  std::size_t received = 0;
  for (const auto& [size, packets] : cases) {
    SCOPED_TRACE(size);
    const auto before = pair.pipe().stats(Side::A).sent;
    ASSERT_TRUE(a_ch->send(pattern(size), false));
    ++received;
    ASSERT_TRUE(test::wait_until([&] { return b_rec.messages().size() == received; }));
    EXPECT_EQ(b_rec.messages().back().data, pattern(size));
    EXPECT_EQ(pair.pipe().stats(Side::A).sent - before, packets);
  }
}

DataChannelInit ordered_reliable() {
  return {};
}
DataChannelInit unordered_rexmit0() {
  return tool_channel();
}
DataChannelInit ordered_lifetime() {
  DataChannelInit init;
  init.max_packet_life_time = 500;
  return init;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AssociationMessages,
                         testing::Values(ordered_reliable(), unordered_rexmit0(), ordered_lifetime()),
                         [](const auto& info) {
                           return std::string(info.index == 0   ? "ordered_reliable"
                                              : info.index == 1 ? "unordered_rexmit0"
                                                                : "ordered_lifetime");
                         });

TEST(AssociationLimits, MessageOverThePeersMaximumIsRefused) {
  AssociationPair pair({.pipe = {}, .a_remote_max = 1000});
  auto ch = pair.create(pair.a(), "data", {});
  Recorder rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(rec.wait_for(Kind::Open));
  EXPECT_TRUE(ch->send(pattern(1000), false));
  auto refused = ch->send(pattern(1001), false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("exceeds the peer's limit of 1000 bytes"), std::string::npos)
      << refused.error().text();
}

TEST(AssociationLimits, CreateRefusesBadParameters) {
  std::vector<std::pair<std::string, DataChannelInit>> bad;
  DataChannelInit both;
  both.max_retransmits = 1;
  both.max_packet_life_time = 1;
  bad.emplace_back("both limits", both);
  DataChannelInit reserved;
  reserved.negotiated_id = 65535;
  bad.emplace_back("reserved id", reserved);
  DataChannelInit long_protocol;
  long_protocol.protocol.assign(65536, 'p');
  bad.emplace_back("long protocol", long_protocol);
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry.first);
    const DataChannelInit& init = entry.second;
    EXPECT_FALSE(dcep::ChannelSettings::from_init("x", init));
  }
}

TEST(AssociationOrder, OrderedReliableChannelKeepsOrderUnderLoss) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "ordered", {});
  Recorder a_rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  Recorder b_rec(pair.b().remote_channel(), pair.executor());
  pair.pipe().set_loss_percent(10);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    auto payload = text(std::to_string(i));
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(ch->send(payload, true)); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return b_rec.messages().size() == kCount; }, std::chrono::seconds(30)));
  auto got = b_rec.messages();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].data, text(std::to_string(i))) << i;
  }
}

TEST(AssociationOrder, UnreliableChannelLosesButNeverStalls) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "data", tool_channel());
  Recorder a_rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  Recorder b_rec(pair.b().remote_channel(), pair.executor());
  ASSERT_TRUE(b_rec.wait_for(Kind::Open));
  pair.pipe().set_loss_percent(20);
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ch->send(pattern(200, i), false));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pair.pipe().set_loss_percent(0);
  ASSERT_TRUE(ch->send(text("last"), true));
  ASSERT_TRUE(test::wait_until([&] {
    auto m = b_rec.messages();
    return !m.empty() && m.back().is_text;
  }));
  const auto received = b_rec.messages().size() - 1;
  EXPECT_LT(received, static_cast<std::size_t>(kCount)) << "nothing was retransmitted";
  EXPECT_GT(received, static_cast<std::size_t>(kCount) / 2);
}

TEST(AssociationClose, ClosingHandshakeFromEitherSide) {
  for (bool closer_is_a : {true, false}) {
    SCOPED_TRACE(closer_is_a ? "A closes" : "B closes");
    AssociationPair pair;
    auto a_ch = pair.create(pair.a(), "data", tool_channel());
    Recorder a_rec(a_ch, pair.executor());
    pair.start();
    ASSERT_TRUE(a_rec.wait_for(Kind::Open));
    ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
    Recorder b_rec(pair.b().remote_channel(), pair.executor());
    ASSERT_TRUE(b_rec.wait_for(Kind::Open));
    Recorder& closer = closer_is_a ? a_rec : b_rec;
    Recorder& other = closer_is_a ? b_rec : a_rec;
    std::atomic<int> done{0};
    std::atomic<bool> done_ok{false};
    std::atomic<bool> done_on_executor{false};
    closer.channel().close([&](const base::Status& status) {
      done_ok = static_cast<bool>(status);
      done_on_executor = pair.executor().on_executor();
      done++;
    });
    ASSERT_TRUE(closer.wait_for(Kind::EndOfStream));
    ASSERT_TRUE(other.wait_for(Kind::EndOfStream));
    ASSERT_TRUE(test::wait_until([&] { return done == 1; }));
    EXPECT_TRUE(done_ok);
    EXPECT_TRUE(done_on_executor);
    EXPECT_EQ(closer.kinds(), (std::vector<Kind>{Kind::Open, Kind::Closing, Kind::Close, Kind::EndOfStream}));
    EXPECT_EQ(other.kinds(), (std::vector<Kind>{Kind::Open, Kind::Closing, Kind::Close, Kind::EndOfStream}));
    EXPECT_FALSE(closer.channel().send(pattern(1), false));
    // Closing again completes at once.
    closer.channel().close([&](const base::Status&) { done++; });
    ASSERT_TRUE(test::wait_until([&] { return done == 2; }));
    // The stream can be used again: a new channel gets the freed id.
    auto again = pair.create(pair.a(), "again", {});
    Recorder again_rec(again, pair.executor());
    ASSERT_TRUE(again_rec.wait_for(Kind::Open));
    EXPECT_EQ(again->id(), a_ch->id());
  }
}

TEST(AssociationClose, CloseCompletesWhenTheTransportIsGone) {
  struct Case {
    const char* name;
    std::function<void(AssociationPair&)> break_transport;
  };
  const std::vector<Case> cases = {
      {"association_closed", [](AssociationPair& p) { p.executor().run([&] { p.a().association->close(); }); }},
      {"association_dropped", [](AssociationPair& p) { p.executor().run([&] { p.a().association.reset(); }); }},
      {"peer_closed", [](AssociationPair& p) { p.executor().run([&] { p.b().association->close(); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssociationPair pair;
    auto ch = pair.create(pair.a(), "data", tool_channel());
    Recorder rec(ch, pair.executor());
    pair.start();
    ASSERT_TRUE(rec.wait_for(Kind::Open));
    c.break_transport(pair);
    std::atomic<int> done{0};
    ch->close([&](const base::Status& status) {
      EXPECT_TRUE(status);
      done++;
    });
    ASSERT_TRUE(test::wait_until([&] { return done == 1; }));
    ASSERT_TRUE(rec.wait_for(Kind::EndOfStream));
    EXPECT_EQ(rec.count(Kind::Close), 1u);
    EXPECT_EQ(rec.kinds().back(), Kind::EndOfStream);
    EXPECT_FALSE(ch->send(pattern(1), false));
  }
}

TEST(AssociationClose, PeerThatNeverAnswersTheResetStillCloses) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "data", {});
  Recorder rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(rec.wait_for(Kind::Open));
  pair.pipe().set_cut(true);
  std::atomic<bool> done{false};
  ch->close([&](const base::Status&) { done = true; });
  ASSERT_TRUE(rec.wait_for(Kind::Closing));
  EXPECT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(rec.kinds().back(), Kind::EndOfStream);
}

TEST(AssociationClose, AssociationCloseEndsEveryChannelOnBothSides) {
  AssociationPair pair;
  auto a1 = pair.create(pair.a(), "one", {});
  auto a2 = pair.create(pair.a(), "two", tool_channel());
  Recorder r1(a1, pair.executor());
  Recorder r2(a2, pair.executor());
  pair.start();
  ASSERT_TRUE(r1.wait_for(Kind::Open) && r2.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel(1) != nullptr; }));
  Recorder b1(pair.b().remote_channel(0), pair.executor());
  Recorder b2(pair.b().remote_channel(1), pair.executor());
  pair.executor().run([&] { pair.a().association->close(); });
  for (Recorder* r : {&r1, &r2, &b1, &b2}) {
    EXPECT_TRUE(r->wait_for(Kind::EndOfStream));
  }
  EXPECT_TRUE(test::wait_until([&] { return pair.a().has_state(AssociationState::Closed); }));
  // B learns of the end (SCTP ABORT, then DTLS close_notify).
  EXPECT_TRUE(test::wait_until(
      [&] { return pair.b().has_state(AssociationState::Closed) || pair.b().has_state(AssociationState::Failed); }));
}

TEST(AssociationSend, SeveralThreadsSendAtOnce) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "data", {});
  Recorder a_rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  Recorder b_rec(pair.b().remote_channel(), pair.executor());
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        if (ch->send(text(body), true)) {
          accepted++;
        }
      }
    });
  }
  for (auto& s : senders) {
    s.join();
  }
  EXPECT_GT(accepted.load(), 0);
  ASSERT_TRUE(test::wait_until([&] { return b_rec.messages().size() == static_cast<std::size_t>(accepted.load()); }));
  // Per sender, the order holds on an ordered channel.
  std::vector<int> last(kThreads, -1);
  for (const auto& m : b_rec.messages()) {
    std::string s(m.data.size(), '\0');
    std::transform(m.data.begin(), m.data.end(), s.begin(), [](std::byte b) { return static_cast<char>(b); });
    const int t = std::stoi(s.substr(0, s.find(':')));
    const int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

TEST(AssociationSend, FullBufferReportsHighThenLow) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "data", {});
  Recorder rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(rec.wait_for(Kind::Open));
  pair.pipe().set_cut(true);
  base::Status status;
  for (int i = 0; i < 2000 && status; ++i) {
    status = ch->send(pattern(1100), false);
  }
  ASSERT_FALSE(status);
  EXPECT_GT(ch->buffered_amount(), 0u);
  ASSERT_TRUE(rec.wait_for(Kind::BufferedAmountHigh));
  pair.pipe().set_cut(false);
  ASSERT_TRUE(rec.wait_for(Kind::BufferedAmountLow, 1, std::chrono::seconds(20)));
  EXPECT_TRUE(ch->send(pattern(10), false));
}

TEST(AssociationNegotiated, PreAgreedIdsOpenWithoutDcep) {
  AssociationPair pair;
  DataChannelInit init;
  init.negotiated_id = 7;
  auto a_ch = pair.create(pair.a(), "neg", init);
  auto b_ch = pair.create(pair.b(), "neg", init);
  EXPECT_EQ(a_ch->id(), std::optional<std::uint16_t>(7));
  Recorder a_rec(a_ch, pair.executor());
  Recorder b_rec(b_ch, pair.executor());
  pair.start();
  ASSERT_TRUE(a_rec.wait_for(Kind::Open) && b_rec.wait_for(Kind::Open));
  ASSERT_TRUE(a_ch->send(text("hi"), true));
  ASSERT_TRUE(b_rec.wait_for(Kind::Message));
  EXPECT_EQ(b_rec.messages()[0].data, text("hi"));
  EXPECT_EQ(pair.b().remote_channel(), nullptr) << "no DCEP for negotiated channels";
  pair.executor().run([&] {
    DataChannelInit same;
    same.negotiated_id = 7;
    auto dup =
        std::make_shared<dcep::DataChannel>(pair.executor().context(), *dcep::ChannelSettings::from_init("dup", same));
    EXPECT_FALSE(pair.a().association->open_channel(dup));
    EXPECT_EQ(dup->state(), dcep::ChannelState::Closed);
  });
}

TEST(AssociationSecurity, ImpostorCertificateFailsTheAssociation) {
  AssociationPair pair({.pipe = {}, .b_expects_impostor = true});
  auto ch = pair.create(pair.a(), "data", tool_channel());
  Recorder rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(test::wait_until([&] { return pair.b().has_state(AssociationState::Failed); }));
  EXPECT_NE(pair.b().reason().find("does not match the fingerprint"), std::string::npos) << pair.b().reason();
  ASSERT_TRUE(test::wait_until([&] { return pair.a().has_state(AssociationState::Failed); }));
  EXPECT_FALSE(pair.a().has_state(AssociationState::Connected));
  ASSERT_TRUE(rec.wait_for(Kind::EndOfStream));
  EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::Error, Kind::Close, Kind::EndOfStream}));
  EXPECT_EQ(rec.count(Kind::Open), 0u);
}

TEST(AssociationHandshake, ServerConnectsWhenTheClientHelloArrivesBeforeStart) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "data", tool_channel());
  Recorder rec(ch, pair.executor());
  pair.executor().run([&] { pair.a().association->start(); });  // B is never started
  ASSERT_TRUE(rec.wait_for(Kind::Open));
  EXPECT_TRUE(test::wait_until([&] { return pair.b().has_state(AssociationState::Connected); }));
  EXPECT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
}

// Messages for a channel nobody has subscribed to are kept up to a bound,
// then dropped (the tool ignores channels the peer opens).
TEST(AssociationChannels, UnreadRemoteChannelStaysBounded) {
  AssociationPair pair;
  auto ch = pair.create(pair.a(), "ignored", {});
  Recorder a_rec(ch, pair.executor());
  pair.start();
  ASSERT_TRUE(a_rec.wait_for(Kind::Open));
  ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }));
  constexpr std::size_t kChunk = 60000;
  const std::size_t count = dcep::kMaxUnconsumedBytes / kChunk + 20;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(ch->send(pattern(kChunk, i), false)); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return ch->buffered_amount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Recorder late(pair.b().remote_channel(), pair.executor());
  ASSERT_TRUE(late.wait_for(Kind::Message));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto kept = late.messages().size();
  EXPECT_EQ(kept, dcep::kMaxUnconsumedBytes / kChunk);
  // Once read, the channel delivers again.
  ASSERT_TRUE(ch->send(text("after"), true));
  EXPECT_TRUE(test::wait_until([&] { return late.messages().size() == kept + 1; }));
}

TEST(AssociationHandshake, ConnectsUnderLoss) {
  for (std::uint32_t seed : {3u, 21u}) {
    SCOPED_TRACE(seed);
    AssociationPair pair({.pipe = {.loss_percent = 20, .seed = seed}});
    auto ch = pair.create(pair.a(), "data", tool_channel());
    Recorder rec(ch, pair.executor());
    pair.start();
    ASSERT_TRUE(rec.wait_for(Kind::Open, 1, std::chrono::seconds(30)));
    ASSERT_TRUE(test::wait_until([&] { return pair.b().remote_channel() != nullptr; }, std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace rtc
