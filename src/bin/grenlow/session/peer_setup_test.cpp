// setup_peer_connection against a fake peer connection on a real runtime:
// the order of the stack operations, the channel's parameters, the wait for
// gathering, publishing, and the failure texts. Also the ICE server mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime.hpp"
#include "session/peer_setup.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/fake_data_channel.hpp"

namespace grenlow {
namespace {

using rtc::RTCIceGatheringState;
using rtc::RTCSdpType;
using rtc::RTCSessionDescription;

// Records every call; gathering completes when the test says so (or at
// once, from inside set_local_description).
class FakePeerConnection final : public rtc::RTCPeerConnection {
 public:
  enum class Gathering { Immediately, Later, Never };

  FakePeerConnection(boost::asio::io_context& executor, std::shared_ptr<rtc::RTCPeerConnectionEventHandler> handler,
                     Gathering gathering)
      : executor_(executor), handler_(std::move(handler)), gathering_(gathering) {}

  base::Result<std::shared_ptr<rtc::RTCDataChannel>> create_data_channel(std::string label,
                                                                         rtc::DataChannelInit init) override {
    note("create_data_channel");
    label_ = std::move(label);
    init_ = std::move(init);
    if (fail_at_ == "create_data_channel") {
      return base::fail("no channel for you");
    }
    channel_ = std::make_shared<test::FakeDataChannel>(executor_, label_);
    return channel_;
  }
  base::Status set_remote_description(RTCSessionDescription description) override {
    note("set_remote_description");
    remote_ = std::move(description);
    if (fail_at_ == "set_remote_description") {
      return base::fail("the offer has no data section");
    }
    return {};
  }
  base::Result<RTCSessionDescription> create_offer() override { return base::fail("not used"); }
  base::Result<RTCSessionDescription> create_answer() override {
    note("create_answer");
    return RTCSessionDescription{RTCSdpType::Answer, "v=0 answer"};
  }
  base::Status set_local_description(RTCSessionDescription description) override {
    note("set_local_description");
    local_set_ = std::move(description);
    if (gathering_ == Gathering::Immediately) {
      complete_gathering();
    }
    return {};
  }
  std::optional<RTCSessionDescription> local_description() const override {
    const std::lock_guard lock(mutex_);
    calls_.push_back("local_description");
    if (!give_local_description_) {
      return std::nullopt;
    }
    return RTCSessionDescription{RTCSdpType::Answer, "v=0 answer with candidates"};
  }
  rtc::RTCPeerConnectionState connection_state() const override { return rtc::RTCPeerConnectionState::New; }
  RTCIceGatheringState ice_gathering_state() const override { return RTCIceGatheringState::New; }
  void close() override {
    note("close");
    handler_.reset();
  }

  void complete_gathering() {
    note("gathering complete");
    handler_->on_ice_gathering_state(RTCIceGatheringState::Complete);
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::io_context& executor_;
  std::shared_ptr<rtc::RTCPeerConnectionEventHandler> handler_;
  Gathering gathering_;
  std::string fail_at_;
  bool give_local_description_ = true;
  std::string label_;
  rtc::DataChannelInit init_;
  RTCSessionDescription remote_;
  RTCSessionDescription local_set_;
  std::shared_ptr<test::FakeDataChannel> channel_;

 private:
  void note(std::string call) const {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

struct Rig {
  test::CapturedLog log;
  std::unique_ptr<Runtime> runtime =
      std::move(*Runtime::create({.thread_name = "ASIO: main", .worker_count = 1, .on_thread_start = {}}));
  std::shared_ptr<FakePeerConnection> pc;
  std::atomic<FakePeerConnection*> created{nullptr};
  rtc::RTCConfiguration configuration;
  FakePeerConnection::Gathering gathering = FakePeerConnection::Gathering::Immediately;
  std::string fail_at;
  bool give_local_description = true;
  std::string create_error;
  std::vector<RTCSessionDescription> published;
  std::optional<std::string> publish_error;

  SetupServices services() {
    return {
        .create_peer_connection = [this](boost::asio::io_context& executor, rtc::RTCConfiguration config,
                                         std::shared_ptr<rtc::RTCPeerConnectionEventHandler> handler)
            -> base::Result<std::shared_ptr<rtc::RTCPeerConnection>> {
          EXPECT_TRUE(executor.get_executor().running_in_this_thread()) << "stack calls run on the runtime";
          configuration = std::move(config);
          if (!create_error.empty()) {
            return base::fail(create_error);
          }
          pc = std::make_shared<FakePeerConnection>(executor, std::move(handler), gathering);
          pc->fail_at_ = fail_at;
          pc->give_local_description_ = give_local_description;
          created = pc.get();
          return pc;
        },
        .publish_answer = [this](const RTCSessionDescription& answer, const osprel::ConnectionConfig&) -> base::Status {
          published.push_back(answer);
          if (publish_error) {
            return base::fail(*publish_error);
          }
          return {};
        },
    };
  }

  base::Result<PeerSession> setup(const osprel::ConnectionConfig& config = {}) {
    return setup_peer_connection(runtime->context(), RTCSessionDescription{RTCSdpType::Offer, "v=0 offer"}, config,
                                 services());
  }
};

TEST(SetupPeerConnection, RunsTheStackStepsInTheirOrderAndPublishesTheGatheredAnswer) {
  Rig rig;
  auto session = rig.setup();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(rig.pc->calls(),
            (std::vector<std::string>{"create_data_channel", "set_remote_description", "create_answer",
                                      "set_local_description", "gathering complete", "local_description"}));
  EXPECT_EQ(rig.pc->remote_, (RTCSessionDescription{RTCSdpType::Offer, "v=0 offer"}));
  EXPECT_EQ(rig.pc->local_set_, (RTCSessionDescription{RTCSdpType::Answer, "v=0 answer"}));
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_EQ(rig.published[0].sdp, "v=0 answer with candidates");
  EXPECT_EQ(session->local_description, rig.published[0]);
  ASSERT_TRUE(session->answer);
  EXPECT_EQ(session->answer->sdp, "v=0 answer");
  EXPECT_EQ(session->data_channel, rig.pc->channel_);
  EXPECT_EQ(session->peer_connection, rig.pc);
  release_peer_session(rig.runtime->context(), *session);
}

TEST(SetupPeerConnection, ChannelAndListenAddressAreFixed) {
  Rig rig;
  osprel::ConnectionConfig config;
  config.Ordered = true;
  config.ICEListenAddressPort = "10.0.0.1:5000";
  auto session = rig.setup(config);
  ASSERT_TRUE(session);
  EXPECT_EQ(rig.pc->label_, "data");
  EXPECT_EQ(rig.pc->init_.protocol, "raw");
  EXPECT_FALSE(rig.pc->init_.ordered);
  EXPECT_EQ(rig.pc->init_.max_retransmits, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(rig.pc->init_.max_packet_life_time);
  EXPECT_FALSE(rig.pc->init_.negotiated_id);
  EXPECT_EQ(rig.configuration.listen_addresses, (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
  EXPECT_TRUE(rig.configuration.ice_servers.empty());
  release_peer_session(rig.runtime->context(), *session);
}

TEST(SetupPeerConnection, AnswerIsNotPublishedBeforeGatheringCompletes) {
  Rig rig;
  rig.gathering = FakePeerConnection::Gathering::Later;
  auto setup = std::async(std::launch::async, [&] { return rig.setup(); });
  // Wait for the stack steps, then check that nothing went out yet.
  for (int i = 0; i < 500 && (rig.created.load() == nullptr || rig.created.load()->calls().size() < 4); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(setup.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(rig.published.empty());
  boost::asio::post(rig.runtime->context(), [&] { rig.created.load()->complete_gathering(); });
  auto session = setup.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(rig.published.size(), 1u);
  release_peer_session(rig.runtime->context(), *session);
}

TEST(SetupPeerConnection, GatheringWaitEndsWhenTheHandlerIsGone) {
  Rig rig;
  rig.gathering = FakePeerConnection::Gathering::Never;
  auto setup = std::async(std::launch::async, [&] { return rig.setup(); });
  for (int i = 0; i < 500 && (rig.created.load() == nullptr || rig.created.load()->calls().size() < 4); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Dropping the handler drops the only GatheringQueue sender.
  boost::asio::post(rig.runtime->context(), [&] { rig.created.load()->handler_.reset(); });
  ASSERT_EQ(setup.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto session = setup.get();
  ASSERT_TRUE(session);
  release_peer_session(rig.runtime->context(), *session);
}

TEST(SetupPeerConnection, WithoutALocalDescriptionNothingIsPublished) {
  Rig rig;
  rig.give_local_description = false;
  auto session = rig.setup();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->local_description);
  EXPECT_TRUE(rig.published.empty());
  const auto records = rig.log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "info generate local_description failed!"), records.end());
  release_peer_session(rig.runtime->context(), *session);
}

TEST(SetupPeerConnection, StackFailuresAreReportedWithTheFixedText) {
  struct Case {
    std::string create_error;
    std::string fail_at;
    std::string text;
  };
  const Case cases[] = {
      {"unsupported ICE server URL scheme: http", "",
       "Failed creating a WebRTC Data Channel.: unsupported ICE server URL scheme: http"},
      {"", "create_data_channel", "Failed creating a WebRTC Data Channel.: no channel for you"},
      {"", "set_remote_description", "Failed creating a WebRTC Data Channel.: the offer has no data section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.create_error = c.create_error;
    rig.fail_at = c.fail_at;
    auto session = rig.setup();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.text);
    EXPECT_TRUE(rig.published.empty()) << "no answer after a failure";
    if (rig.pc) {
      EXPECT_EQ(rig.pc->calls().back(), "close") << "what was built is released";
    }
  }
}

TEST(SetupPeerConnection, PublishFailureCarriesTheOutputsOwnText) {
  Rig rig;
  rig.publish_error = "WS: Unable to send.";
  auto session = rig.setup();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "WS: Unable to send.");
}

TEST(SetupPeerConnection, UsernameWithoutCredentialStopsBeforeAnythingIsBuilt) {
  Rig rig;
  osprel::ConnectionConfig config;
  config.ICEServers = {osprel::ICEServer{{"stun:stun.example.org"}, std::nullopt, std::nullopt},
                       osprel::ICEServer{{"turn:turn.example.org"}, "user", std::nullopt}};
  auto session = rig.setup(config);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "Empty credentials are not allowed.");
  EXPECT_FALSE(rig.pc);
}

TEST(MapIceServers, EachEntryInFileOrder) {
  const std::vector<osprel::ICEServer> servers{
      {{"stun:a.example:3478", "stun:b.example"}, std::nullopt, std::nullopt},
      {{"turn:c.example?transport=tcp"}, "alice", osprel::Secret("s3cret")},
      {{"turns:d.example"}, std::nullopt, osprel::Secret("dropped")},
      {{"turn:e.example"}, "", osprel::Secret("")},
  };
  auto mapped = map_ice_servers(servers);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 4u);
  EXPECT_EQ((*mapped)[0].urls, servers[0].URLs);
  EXPECT_EQ((*mapped)[0].username, "");
  EXPECT_EQ((*mapped)[0].credential, "");
  EXPECT_EQ((*mapped)[1].urls, servers[1].URLs);
  EXPECT_EQ((*mapped)[1].username, "alice");
  EXPECT_EQ((*mapped)[1].credential, "s3cret");
  EXPECT_EQ((*mapped)[2].username, "") << "a Credential without Username is dropped";
  EXPECT_EQ((*mapped)[2].credential, "");
  EXPECT_EQ((*mapped)[3].username, "") << "empty strings are present values";
  EXPECT_EQ((*mapped)[3].credential, "");
}

TEST(MapIceServers, UsernameWithoutCredentialAnywhereIsRefused) {
  for (std::size_t position = 0; position < 3; ++position) {
    SCOPED_TRACE(position);
    std::vector<osprel::ICEServer> servers(3, osprel::ICEServer{{"stun:a.example"}, std::nullopt, std::nullopt});
    servers[position].Username = "bob";
    auto mapped = map_ice_servers(servers);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().text(), "Empty credentials are not allowed.");
  }
}

}  // namespace
}  // namespace grenlow
