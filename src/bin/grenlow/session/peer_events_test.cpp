// PeerEventHandler: its log lines, and which states post which notice.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "session/peer_events.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/fake_data_channel.hpp"

namespace grenlow {
namespace {

using rtc::RTCIceGatheringState;
using rtc::RTCPeerConnectionState;

struct Rig {
  test::CapturedLog log;
  std::pair<GatheringSender, GatheringReceiver> gathering = make_gathering_queue();
  std::pair<ShutdownSender, ShutdownReceiver> shutdown = make_shutdown_queue();
  PeerEventHandler handler{gathering.first, shutdown.first};
};

TEST(PeerEventHandler, ConnectionStatesAndTheirReactions) {
  struct Case {
    RTCPeerConnectionState state;
    std::vector<std::string> records;
    bool shutdown;
  };
  const Case cases[] = {
      {RTCPeerConnectionState::Unspecified, {"info [Connection] State changed: Unspecified"}, false},
      {RTCPeerConnectionState::New, {"info [Connection] State changed: new"}, false},
      {RTCPeerConnectionState::Connecting, {"info [Connection] State changed: connecting"}, false},
      {RTCPeerConnectionState::Connected,
       {"info [Connection] State changed: connected", "info [Connection] Peer connection established successfully."},
       false},
      {RTCPeerConnectionState::Disconnected, {"info [Connection] State changed: disconnected"}, false},
      {RTCPeerConnectionState::Failed,
       {"info [Connection] State changed: failed", "error [Connection] Peer connection failed. Initiating shutdown."},
       true},
      {RTCPeerConnectionState::Closed, {"info [Connection] State changed: closed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records.front());
    Rig rig;
    rig.handler.on_connection_state(c.state);
    EXPECT_EQ(rig.log.records(), c.records);
    EXPECT_EQ(rig.shutdown.second.try_take(), c.shutdown);
    EXPECT_FALSE(rig.gathering.second.try_take());
  }
}

TEST(PeerEventHandler, FailedTwiceLeavesOneNotice) {
  Rig rig;
  rig.handler.handle_connection_state(RTCPeerConnectionState::Failed);
  rig.handler.handle_connection_state(RTCPeerConnectionState::Failed);
  EXPECT_TRUE(rig.shutdown.second.try_take());
  EXPECT_FALSE(rig.shutdown.second.try_take());
}

TEST(PeerEventHandler, GatheringStatesAndTheirReactions) {
  struct Case {
    RTCIceGatheringState state;
    std::string record;
    bool notice;
  };
  const Case cases[] = {
      {RTCIceGatheringState::Unspecified, "info [ICE] Gathering state changed: Unspecified", false},
      {RTCIceGatheringState::New, "info [ICE] Gathering state changed: New", false},
      {RTCIceGatheringState::Gathering, "info [ICE] Gathering state changed: Gathering", false},
      {RTCIceGatheringState::Complete, "info [ICE] Gathering state changed: Complete", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Rig rig;
    rig.handler.on_ice_gathering_state(c.state);
    EXPECT_EQ(rig.log.records(), std::vector<std::string>{c.record});
    EXPECT_EQ(rig.gathering.second.try_take(), c.notice);
    EXPECT_FALSE(rig.shutdown.second.try_take());
  }
}

TEST(PeerEventHandler, CompleteWithNobodyWaitingIsDroppedSilently) {
  Rig rig;
  rig.gathering.second.reset();
  rig.handler.handle_gathering_state(RTCIceGatheringState::Complete);
  rig.handler.handle_gathering_state(RTCIceGatheringState::Complete);
  EXPECT_EQ(rig.log.records().size(), 2u);
}

TEST(PeerEventHandler, RemoteChannelIsLoggedAndIgnored) {
  Rig rig;
  boost::asio::io_context executor;
  auto channel = std::make_shared<test::FakeDataChannel>(executor, "theirs", 3);
  rig.handler.on_data_channel(channel);
  channel->emit_message(std::vector<std::byte>(10));
  executor.run();
  EXPECT_EQ(rig.log.records(),
            std::vector<std::string>{"info [DataChannel] Remote opened a channel (ignoring in this logic)."});
  EXPECT_TRUE(channel->wait_sent(0, std::chrono::milliseconds(0)).empty());
  EXPECT_EQ(channel->close_calls(), 0);
  EXPECT_EQ(channel.use_count(), 1) << "the handler keeps no share of it";
}

}  // namespace
}  // namespace grenlow
