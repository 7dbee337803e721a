// Two peer connections on loopback with real ICE and a stand-in association
// (a few plain datagrams instead of DTLS and SCTP): offer/answer, roles,
// states and events, channels made before and after the remote
// description, a tampered fingerprint, a vanished peer, and the refusals.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "dcep/data_channel.hpp"
#include "pc/connection_state.hpp"
#include "pc/peer_connection_impl.hpp"
#include "rtc/log_target.hpp"

namespace rtc::pc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A channel of the stand-in association: records sends, replays events.
class FakeChannel final : public RTCDataChannel {
 public:
  FakeChannel(std::string label, DataChannelInit init) : label_(std::move(label)), init_(std::move(init)) {}
  std::string label() const override { return label_; }
  std::string protocol() const override { return init_.protocol; }
  std::optional<std::uint16_t> id() const override { return 1; }
  std::size_t buffered_amount() const override { return 0; }
  std::uint64_t messages_abandoned() const override { return 0; }
  void on_event(EventHandler handler) override {
    handler_ = std::move(handler);
    DataChannelEvent open;
    open.kind = DataChannelEvent::Kind::Open;
    handler_(open);
  }
  base::Status send(std::span<const std::byte> message, bool) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(text_of(message));
    return {};
  }
  void close(CloseHandler done) override {
    closed_ = true;
    if (done) {
      done({});
    }
  }
  const DataChannelInit& init() const { return init_; }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() const { return closed_; }

 private:
  std::string label_;
  DataChannelInit init_;
  EventHandler handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// Says "HELLO <own fingerprint>" on start and answers one; fails when the
// peer's fingerprint is not the one of the remote description; announces
// its channels with "OPEN <label>" and records what they send.
class FakeAssociation final : public Association,
                              public dcep::ChannelHost,
                              public std::enable_shared_from_this<FakeAssociation> {
 public:
  // `own_fingerprint` is read when needed: the answerer's association
  // exists before its answer (and fingerprint) is written.
  FakeAssociation(AssociationConfig config, const std::string* own_fingerprint)
      : config_(std::move(config)), own_(own_fingerprint) {}

  void start() override {
    started_ = true;
    say("HELLO " + *own_);
  }
  bool receive_datagram(std::span<const std::byte> datagram) override {
    const std::string text = text_of(datagram);
    ++received_;
    if (text.starts_with("HELLO ")) {
      if (text.substr(6) != config_.remote_fingerprint_sha256) {
        if (!failed_) {
          failed_ = true;
          config_.on_state(AssociationState::Failed, "the peer's certificate does not match the fingerprint");
        }
        return false;
      }
      if (!connected_) {
        connected_ = true;
        say("HELLO " + *own_);
        config_.on_state(AssociationState::Connected, "");
        for (const auto& channel : channels_) {
          say("OPEN " + channel->label());
        }
      }
    } else if (text.starts_with("OPEN ")) {
      config_.on_remote_channel(std::make_shared<FakeChannel>(text.substr(5), DataChannelInit{}));
    }
    // Past the fingerprint check, the fake's messages stand for records
    // that decrypted.
    return connected_;
  }
  base::Status open_channel(const std::shared_ptr<dcep::DataChannel>& channel) override {
    channel->bind(weak_from_this());
    channel->assign_stream(static_cast<std::uint16_t>(channels_.size() * 2));
    channel->set_open(true);
    channels_.push_back(channel);
    return {};
  }
  void close() override { closed_ = true; }

  // ChannelHost.
  base::Status send_on_stream(std::uint16_t, std::uint32_t, std::span<const std::byte> data, const sctp::SendOptions&,
                              bool*) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(text_of(data));
    return {};
  }
  std::size_t buffered_amount() const override { return 0; }
  std::uint64_t messages_abandoned(std::uint16_t) const override { return 0; }
  std::size_t max_message_size() const override { return kLocalMaxMessageSize; }
  void close_channel(std::shared_ptr<dcep::DataChannel> channel) override {
    channel->set_closing();
    channel->set_closed();
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  const AssociationConfig& config() const { return config_; }
  bool started() const { return started_; }
  bool closed() const { return closed_; }
  int received() const { return received_; }
  const std::vector<std::shared_ptr<dcep::DataChannel>>& channels() const { return channels_; }

 private:
  void say(const std::string& text) {
    config_.send_datagram({reinterpret_cast<const std::byte*>(text.data()), text.size()});
  }

  AssociationConfig config_;
  const std::string* own_;
  bool started_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  int received_ = 0;
  std::vector<std::shared_ptr<dcep::DataChannel>> channels_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct Events : RTCPeerConnectionEventHandler {
  void on_connection_state(RTCPeerConnectionState state) override {
    states.push_back(state);
    times.push_back(Clock::now());
  }
  void on_ice_gathering_state(RTCIceGatheringState state) override { gathering.push_back(state); }
  void on_data_channel(std::shared_ptr<RTCDataChannel> channel) override { remote_channels.push_back(channel); }

  bool reached(RTCPeerConnectionState state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  Clock::time_point time_of(RTCPeerConnectionState state) const {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] == state) {
        return times[i];
      }
    }
    return {};
  }

  std::vector<RTCPeerConnectionState> states;
  std::vector<Clock::time_point> times;
  std::vector<RTCIceGatheringState> gathering;
  std::vector<std::shared_ptr<RTCDataChannel>> remote_channels;
};

struct Side {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<RTCPeerConnection> pc;
  std::shared_ptr<FakeAssociation> association;
  std::string fingerprint;  // from its own local description
};

std::string fingerprint_of(const std::string& sdp) {
  const auto at = sdp.find("a=fingerprint:sha-256 ");
  return at == std::string::npos ? "" : sdp.substr(at + 22, 95);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string without_candidates(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("a=candidate")) {
      out += line + "\n";
    }
  }
  return out;
}

class PeerConnectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTC_TEST_LOG=debug shows the stack's log while debugging a test.
    if (const char* level = std::getenv("RTC_TEST_LOG"); level != nullptr && !spdlog::get(kLogTarget)) {
      auto logger = spdlog::stderr_logger_mt(kLogTarget);
      logger->set_level(spdlog::level::from_str(level));
    }
  }

  std::unique_ptr<Side> make_side(const RTCConfiguration& configuration = {{}, {"127.0.0.1:0"}}) {
    auto side = std::make_unique<Side>();
    Side* raw = side.get();
    auto pc = make_peer_connection(io_, configuration, side->events, [raw](AssociationConfig config) {
      auto association = std::make_shared<FakeAssociation>(std::move(config), &raw->fingerprint);
      raw->association = association;
      return base::Result<std::shared_ptr<Association>>(association);
    });
    EXPECT_TRUE(pc) << pc.error().text();
    if (pc) {
      side->pc = *pc;
    }
    return side;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      io_.run_for(20ms);
      io_.restart();
    }
    return true;
  }

  // Offer, wait for gathering, answer, wait for gathering; returns the
  // complete answer (the offer goes to `offer_text`).
  void negotiate(Side& offerer, Side& answerer, const std::function<std::string(std::string)>& edit_answer = nullptr) {
    auto offer = offerer.pc->create_offer();
    ASSERT_TRUE(offer) << offer.error().text();
    offerer.fingerprint = fingerprint_of(offer->sdp);
    ASSERT_TRUE(offerer.pc->set_local_description(*offer));
    ASSERT_TRUE(run_until([&] { return offerer.pc->ice_gathering_state() == RTCIceGatheringState::Complete; }, 5s));
    auto complete_offer = offerer.pc->local_description();
    ASSERT_TRUE(complete_offer);
    offer_text = complete_offer->sdp;

    ASSERT_TRUE(answerer.pc->set_remote_description(*complete_offer));
    auto answer = answerer.pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().text();
    answerer.fingerprint = fingerprint_of(answer->sdp);
    ASSERT_TRUE(answerer.pc->set_local_description(*answer));
    ASSERT_TRUE(run_until([&] { return answerer.pc->ice_gathering_state() == RTCIceGatheringState::Complete; }, 5s));
    auto complete_answer = answerer.pc->local_description();
    ASSERT_TRUE(complete_answer);
    answer_text = complete_answer->sdp;
    if (edit_answer) {
      complete_answer->sdp = edit_answer(complete_answer->sdp);
    }
    ASSERT_TRUE(offerer.pc->set_remote_description(*complete_answer));
  }

  boost::asio::io_context io_;
  std::string offer_text;
  std::string answer_text;
};

TEST_F(PeerConnectionTest, ConnectsAnOffererAndAnAnswerer) {
  auto offerer = make_side();
  auto answerer = make_side();
  // The offerer's channel exists before any description, the answerer's
  // before the remote one: both are made once the association exists.
  DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  init.protocol = "raw";
  auto offer_channel = offerer->pc->create_data_channel("data", init);
  auto answer_channel = answerer->pc->create_data_channel("data", init);
  ASSERT_TRUE(offer_channel && answer_channel);
  std::vector<DataChannelEvent::Kind> answer_events;
  (*answer_channel)->on_event([&](const DataChannelEvent& event) { answer_events.push_back(event.kind); });
  EXPECT_FALSE((*answer_channel)->send({}));

  negotiate(*offerer, *answerer);
  ASSERT_TRUE(run_until(
      [&] {
        return offerer->events->reached(RTCPeerConnectionState::Connected) &&
               answerer->events->reached(RTCPeerConnectionState::Connected) &&
               offerer->events->remote_channels.size() == 1 && answerer->events->remote_channels.size() == 1;
      },
      10s));

  // Descriptions: every candidate, end-of-candidates, the setup roles, no
  // trickle option.
  for (const auto* text : {&offer_text, &answer_text}) {
    EXPECT_NE(text->find("a=candidate:"), std::string::npos);
    EXPECT_NE(text->find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(text->find("a=end-of-candidates\r\n"), std::string::npos);
    EXPECT_EQ(text->find("trickle"), std::string::npos);
    EXPECT_NE(text->find("a=max-message-size:262144\r\n"), std::string::npos);
  }
  EXPECT_NE(offer_text.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(answer_text.find("a=setup:active\r\n"), std::string::npos);

  // The association of each side knows the other's fingerprint and role.
  ASSERT_TRUE(offerer->association && answerer->association);
  EXPECT_EQ(offerer->association->config().remote_fingerprint_sha256, answerer->fingerprint);
  EXPECT_EQ(answerer->association->config().remote_fingerprint_sha256, offerer->fingerprint);
  EXPECT_FALSE(offerer->association->config().dtls_client);
  EXPECT_TRUE(answerer->association->config().dtls_client);
  EXPECT_EQ(offerer->association->config().remote_max_message_size, 262144U);
  EXPECT_TRUE(offerer->association->started() && answerer->association->started());

  // The channels made early are opened once the association is up: the
  // same object, parameters kept, events flow, send works.
  ASSERT_EQ(answerer->association->channels().size(), 1U);
  EXPECT_EQ(answerer->association->channels()[0], *answer_channel);
  const auto& settings = answerer->association->channels()[0]->settings();
  EXPECT_EQ(settings.protocol, "raw");
  EXPECT_EQ(settings.policy, sctp::PrPolicy::MaxRetransmits);
  EXPECT_EQ(settings.reliability_value, 0U);
  EXPECT_FALSE(settings.ordered);
  ASSERT_TRUE(run_until([&] { return !answer_events.empty(); }, 1s));
  EXPECT_EQ(answer_events, std::vector<DataChannelEvent::Kind>{DataChannelEvent::Kind::Open});
  const std::string payload = "payload";
  EXPECT_TRUE((*answer_channel)->send({reinterpret_cast<const std::byte*>(payload.data()), payload.size()}));
  EXPECT_EQ(answerer->association->sent(), std::vector<std::string>{payload});
  EXPECT_EQ(offerer->events->remote_channels[0]->label(), "data");

  // A channel made once the association is up goes to it directly.
  auto late = offerer->pc->create_data_channel("late", {});
  ASSERT_TRUE(late);
  EXPECT_EQ(offerer->association->channels().size(), 2U);

  using S = RTCPeerConnectionState;
  EXPECT_EQ(offerer->events->states, (std::vector<S>{S::Connecting, S::Connected}));
  EXPECT_EQ(answerer->events->states, (std::vector<S>{S::Connecting, S::Connected}));
  using G = RTCIceGatheringState;
  EXPECT_EQ(offerer->events->gathering, (std::vector<G>{G::Gathering, G::Complete}));

  offerer->pc->close();
  EXPECT_EQ(offerer->pc->connection_state(), S::Closed);
  EXPECT_TRUE(offerer->association->closed());
  ASSERT_TRUE(run_until([&] { return offerer->events->reached(S::Closed); }, 1s));
  EXPECT_FALSE(offerer->pc->create_data_channel("after", {}));
  EXPECT_FALSE(offerer->pc->create_offer());
}

TEST_F(PeerConnectionTest, FailsWhenTheAnswerCarriesAnotherFingerprint) {
  auto offerer = make_side();
  auto answerer = make_side();
  const std::string impostor =
      "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20";
  auto channel = offerer->pc->create_data_channel("data", {});
  ASSERT_TRUE(channel);
  std::vector<DataChannelEvent> events;
  (*channel)->on_event([&](const DataChannelEvent& event) { events.push_back(event); });
  negotiate(*offerer, *answerer,
            [&](const std::string& sdp) { return replace_all(sdp, fingerprint_of(sdp), impostor); });
  ASSERT_TRUE(run_until([&] { return offerer->events->reached(RTCPeerConnectionState::Failed); }, 10s));
  EXPECT_FALSE(offerer->events->reached(RTCPeerConnectionState::Connected));
  // The channel was never opened: it ends with the failure as its error.
  ASSERT_TRUE(run_until([&] { return events.size() == 3; }, 1s));
  using K = DataChannelEvent::Kind;
  EXPECT_EQ(events[0].kind, K::Error);
  EXPECT_EQ(events[0].error, "the connection failed");
  EXPECT_EQ(events[1].kind, K::Close);
  EXPECT_EQ(events[2].kind, K::EndOfStream);
  EXPECT_TRUE(offerer->association->channels().empty());
}

TEST_F(PeerConnectionTest, AVanishedPeerDisconnectsThenFails) {
  auto offerer = make_side();
  auto answerer = make_side();
  negotiate(*offerer, *answerer);
  ASSERT_TRUE(run_until([&] { return offerer->events->reached(RTCPeerConnectionState::Connected); }, 10s));
  const auto vanished = Clock::now();
  answerer.reset();  // gone without a word
  ASSERT_TRUE(run_until([&] { return offerer->events->reached(RTCPeerConnectionState::Failed); }, 45s));
  ASSERT_TRUE(offerer->events->reached(RTCPeerConnectionState::Disconnected));
  const auto disconnected = offerer->events->time_of(RTCPeerConnectionState::Disconnected) - vanished;
  const auto failed = offerer->events->time_of(RTCPeerConnectionState::Failed) - vanished;
  RecordProperty("disconnected_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(disconnected).count()));
  RecordProperty("failed_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(failed).count()));
  // "disconnected" once nothing has renewed consent for a while (looked at
  // every 5 s, so 10 to 15 s after the last renewal), "failed" when consent
  // expires.
  EXPECT_GE(disconnected, ice::kQuietAfter - 6s);
  EXPECT_LT(disconnected, failed);
  EXPECT_LE(failed, ice::kConsentLifetime + 2s);
}

std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(GRENLOW_TEST_DATA_DIR) + "/sdp/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(PeerConnectionTest, AnswersCapturedOffersInTheirForm) {
  struct Case {
    const char* file;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {"aiortc_offer.sdp",
       {"a=group:BUNDLE 0\r\n", "m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 65535\r\n",
        "a=setup:active\r\n"}},
      {"chromium_offer_mdns.sdp",
       {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n", "a=setup:active\r\n"}},
      {"chromium_offer_audio_video_data.sdp",
       {"a=group:BUNDLE 2\r\n", "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
        "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto side = make_side();
    // The captured candidates name hosts of another machine: no checks go there.
    ASSERT_TRUE(side->pc->set_remote_description({RTCSdpType::Offer, without_candidates(read_testdata(c.file))}));
    auto answer = side->pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->type, RTCSdpType::Answer);
    for (const char* text : c.expected) {
      EXPECT_NE(answer->sdp.find(text), std::string::npos) << text << "\n" << answer->sdp;
    }
    EXPECT_TRUE(side->association);
  }
}

// RFC 8841: the configured limit is what both an answer and an offer tell;
// without one, the stack's own.
TEST_F(PeerConnectionTest, DescriptionsCarryTheConfiguredMaxMessageSize) {
  struct Case {
    std::size_t configured;
    const char* line;
  };
  const Case cases[] = {{0, "a=max-message-size:262144\r\n"}, {2040, "a=max-message-size:2040\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    RTCConfiguration configuration{{}, {"127.0.0.1:0"}};
    configuration.max_message_size = c.configured;
    auto answerer = make_side(configuration);
    ASSERT_TRUE(answerer->pc->set_remote_description(
        {RTCSdpType::Offer, without_candidates(read_testdata("aiortc_offer.sdp"))}));
    auto answer = answerer->pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_NE(answer->sdp.find(c.line), std::string::npos) << answer->sdp;
    auto offerer = make_side(configuration);
    ASSERT_TRUE(offerer->pc->create_data_channel("data", {}));
    auto offer = offerer->pc->create_offer();
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_NE(offer->sdp.find(c.line), std::string::npos) << offer->sdp;
  }
}

TEST_F(PeerConnectionTest, RefusesDescriptionsOutOfOrder) {
  auto side = make_side();
  EXPECT_FALSE(side->pc->create_answer());
  EXPECT_FALSE(side->pc->set_local_description({RTCSdpType::Offer, ""}));
  EXPECT_FALSE(side->pc->set_remote_description({RTCSdpType::Answer, read_testdata("chromium_offer.sdp")}));
  EXPECT_FALSE(side->pc->set_remote_description({RTCSdpType::Pranswer, read_testdata("chromium_offer.sdp")}));
  auto garbage = side->pc->set_remote_description({RTCSdpType::Offer, "v=0\r\nm=audio 9 RTP/AVP 0\r\n"});
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("the remote description cannot be used: "), std::string::npos);

  auto offer = side->pc->create_offer();
  ASSERT_TRUE(offer);
  auto edited = *offer;
  edited.sdp = replace_all(edited.sdp, "a=setup:actpass", "a=setup:active");
  EXPECT_FALSE(side->pc->set_local_description(edited));
  EXPECT_FALSE(side->pc->set_local_description({RTCSdpType::Answer, offer->sdp}));
  ASSERT_TRUE(side->pc->set_local_description({RTCSdpType::Offer, ""}));  // the created one
  EXPECT_FALSE(side->pc->set_local_description(*offer));
  EXPECT_FALSE(side->pc->create_offer());
  EXPECT_FALSE(
      side->pc->set_remote_description({RTCSdpType::Offer, without_candidates(read_testdata("chromium_offer.sdp"))}));
}

// The captured offer's candidates, one line for each address given.
std::string with_candidates(const std::string& sdp, const std::vector<std::string>& addresses) {
  std::string lines;
  for (const auto& address : addresses) {
    lines += "a=candidate:1 1 udp 2113937151 " + address + " 9 typ host\r\n";
  }
  const std::string bare = without_candidates(sdp);
  const auto at = bare.find("a=ice-ufrag");
  return bare.substr(0, at) + lines + bare.substr(at);
}

TEST_F(PeerConnectionTest, RefusesAnOfferWithNoAddressFamilyInCommon) {
  auto side = make_side();  // IPv4 only: 127.0.0.1
  auto set = side->pc->set_remote_description(
      {RTCSdpType::Offer, with_candidates(read_testdata("chromium_offer.sdp"), {"fd00::2", "2001:db8::2"})});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text().find(
                "no candidate pair: the offer has IPv6 candidates only and this host has no IPv6 address"),
            std::string::npos)
      << set.error().text();

  // A name (mDNS) beside them may be of either family: the checks decide.
  auto named = make_side();
  EXPECT_TRUE(named->pc->set_remote_description(
      {RTCSdpType::Offer, with_candidates(read_testdata("chromium_offer.sdp"),
                                          {"fd00::2", "0b1c1f2e-5d3a-4c0b-9a8e-6f7d2c1b3a4e.local"})}));
}

// A peer that never checks: the connection fails once the 8 s after both
// candidate lists are complete have passed, not at the 30 s limit.
TEST_F(PeerConnectionTest, FailsSoonWhenThePeerIsNeverHeard) {
  auto side = make_side();
  ASSERT_TRUE(side->pc->set_remote_description(
      {RTCSdpType::Offer, with_candidates(read_testdata("chromium_offer.sdp"), {"127.0.0.1"})}));
  auto answer = side->pc->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(side->pc->set_local_description(*answer));
  ASSERT_TRUE(run_until([&] { return side->pc->ice_gathering_state() == RTCIceGatheringState::Complete; }, 5s));
  const auto complete = Clock::now();
  ASSERT_TRUE(run_until([&] { return side->events->reached(RTCPeerConnectionState::Failed); }, 12s));
  const auto after = side->events->time_of(RTCPeerConnectionState::Failed) - complete;
  EXPECT_GE(after, 7s);
  EXPECT_LT(after, 10s);
}

TEST_F(PeerConnectionTest, RefusesBadConfigurations) {
  struct Case {
    const char* name;
    RTCConfiguration configuration;
    const char* error;
  };
  const Case cases[] = {
      {"bad URL", {{{{"stun:"}, "", ""}}, {"127.0.0.1:0"}}, "invalid ICE server URL"},
      {"TURN without credential", {{{{"turn:127.0.0.1"}, "user", ""}}, {"127.0.0.1:0"}}, "needs a user name"},
      {"IPv6 listen address without brackets", {{}, {"::1:0"}}, "written in brackets"},
      {"foreign listen address", {{}, {"203.0.113.77:0"}}, "cannot bind UDP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = make_peer_connection(io_, c.configuration, nullptr, [](const AssociationConfig&) {
      return base::Result<std::shared_ptr<Association>>(base::fail("unused"));
    });
    ASSERT_FALSE(pc);
    EXPECT_NE(pc.error().text().find(c.error), std::string::npos) << pc.error().text();
  }
}

TEST_F(PeerConnectionTest, EndsChannelsThatNeverExisted) {
  auto side = make_side();
  auto closed_early = side->pc->create_data_channel("early", {});
  auto pending = side->pc->create_data_channel("pending", {});
  ASSERT_TRUE(closed_early && pending);
  EXPECT_FALSE(side->pc->create_data_channel("both", DataChannelInit{false, 1, 1, "", std::nullopt}));

  bool close_done = false;
  (*closed_early)->close([&](const base::Status& status) { close_done = status.has_value(); });
  std::vector<DataChannelEvent::Kind> events;
  (*pending)->on_event([&](const DataChannelEvent& event) { events.push_back(event.kind); });

  // Closed before any association: closed at once, never opened.
  ASSERT_TRUE(run_until([&] { return close_done; }, 1s));
  EXPECT_EQ(std::dynamic_pointer_cast<dcep::DataChannel>(*closed_early)->state(), dcep::ChannelState::Closed);
  ASSERT_TRUE(
      side->pc->set_remote_description({RTCSdpType::Offer, without_candidates(read_testdata("chromium_offer.sdp"))}));
  ASSERT_TRUE(side->association);
  EXPECT_TRUE(side->association->channels().empty()) << "nothing is opened before the association is up";
  side->pc->close();
  using K = DataChannelEvent::Kind;
  ASSERT_TRUE(run_until([&] { return events.size() == 3; }, 1s));
  EXPECT_EQ(events, (std::vector<K>{K::Error, K::Close, K::EndOfStream}));

  auto other = make_side();
  auto never = other->pc->create_data_channel("never", {});
  ASSERT_TRUE(never);
  std::vector<DataChannelEvent::Kind> never_events;
  (*never)->on_event([&](const DataChannelEvent& event) { never_events.push_back(event.kind); });
  other->pc->close();
  ASSERT_TRUE(run_until([&] { return never_events.size() == 3; }, 1s));
  EXPECT_EQ(never_events, (std::vector<K>{K::Error, K::Close, K::EndOfStream}));
  EXPECT_FALSE((*never)->send({}));
}

}  // namespace
}  // namespace rtc::pc
