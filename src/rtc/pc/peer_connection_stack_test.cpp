// Two peer connections of the whole stack (ICE on loopback, DTLS, SCTP,
// DCEP) in one process: the tool's channel both ways with binary, text and
// empty messages, sends from other threads while the executor receives, and
// a peer whose certificate is not the one of its description refused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection.hpp"

namespace rtc {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string data;
  bool is_text = false;
  friend bool operator==(const Received&, const Received&) = default;
};

struct Channel {
  std::shared_ptr<RTCDataChannel> handle;
  bool open = false;
  bool closed = false;
  std::vector<Received> messages;
};

struct Peer : RTCPeerConnectionEventHandler {
  void on_connection_state(RTCPeerConnectionState state) override { states.push_back(state); }
  void on_ice_gathering_state(RTCIceGatheringState state) override {
    gathered = gathered || state == RTCIceGatheringState::Complete;
  }
  void on_data_channel(std::shared_ptr<RTCDataChannel> channel) override {
    remote = std::make_unique<Channel>();
    watch(*remote, std::move(channel));
  }

  static void watch(Channel& channel, std::shared_ptr<RTCDataChannel> handle) {
    channel.handle = std::move(handle);
    channel.handle->on_event([&channel](const DataChannelEvent& event) {
      switch (event.kind) {
        case DataChannelEvent::Kind::Open:
          channel.open = true;
          break;
        case DataChannelEvent::Kind::Message:
          channel.messages.push_back(
              {std::string(reinterpret_cast<const char*>(event.data.data()), event.data.size()), event.is_text});
          break;
        case DataChannelEvent::Kind::Close:
          channel.closed = true;
          break;
        default:
          break;
      }
    });
  }

  bool reached(RTCPeerConnectionState state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  std::shared_ptr<RTCPeerConnection> pc;
  std::vector<RTCPeerConnectionState> states;
  bool gathered = false;
  Channel own;
  std::unique_ptr<Channel> remote;
};

class StackTest : public testing::Test {
 protected:
  std::shared_ptr<Peer> make_peer() {
    auto peer = std::make_shared<Peer>();
    auto pc = RTCPeerConnection::create(io_, {{}, {"127.0.0.1:0"}}, peer);
    EXPECT_TRUE(pc) << pc.error().text();
    peer->pc = *pc;
    DataChannelInit init;
    init.ordered = false;
    init.max_retransmits = 0;
    init.protocol = "raw";
    auto channel = peer->pc->create_data_channel("data", init);
    EXPECT_TRUE(channel) << channel.error().text();
    Peer::watch(peer->own, *channel);
    peers_.push_back(peer);
    return peer;
  }

  // Each peer is the handler of its own connection: drop the connections
  // here so their ICE agents close while the executor still exists.
  void TearDown() override {
    for (const auto& peer : peers_) {
      peer->pc.reset();
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      io_.run_for(10ms);
      io_.restart();
    }
    return true;
  }

  void negotiate(Peer& offerer, Peer& answerer, const std::function<std::string(const std::string&)>& edit = nullptr) {
    auto offer = offerer.pc->create_offer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offerer.pc->set_local_description(*offer));
    ASSERT_TRUE(run_until([&] { return offerer.gathered; }, 5s));
    ASSERT_TRUE(answerer.pc->set_remote_description(*offerer.pc->local_description()));
    auto answer = answerer.pc->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answerer.pc->set_local_description(*answer));
    ASSERT_TRUE(run_until([&] { return answerer.gathered; }, 5s));
    auto complete = *answerer.pc->local_description();
    if (edit) {
      complete.sdp = edit(complete.sdp);
    }
    ASSERT_TRUE(offerer.pc->set_remote_description(complete));
  }

  static std::span<const std::byte> bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
  }

  boost::asio::io_context io_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(StackTest, CarriesTheToolsChannelBothWays) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  negotiate(*offerer, *answerer);
  ASSERT_TRUE(run_until(
      [&] {
        return offerer->own.open && answerer->own.open && offerer->remote && offerer->remote->open &&
               answerer->remote && answerer->remote->open;
      },
      10s));
  EXPECT_TRUE(offerer->reached(RTCPeerConnectionState::Connected));
  EXPECT_EQ(offerer->remote->handle->label(), "data");
  EXPECT_EQ(offerer->remote->handle->protocol(), "raw");
  // RFC 8832 §6: the answerer is the DTLS client here and takes even ids.
  ASSERT_TRUE(answerer->own.handle->id() && offerer->own.handle->id());
  EXPECT_EQ(*answerer->own.handle->id() % 2, 0);
  EXPECT_EQ(*offerer->own.handle->id() % 2, 1);

  const std::vector<Received> sent = {
      {"\x01\x02", false}, {"text", true}, {"", false}, {"", true}, {std::string(60000, 'z'), false}};
  for (const auto& message : sent) {
    ASSERT_TRUE(offerer->own.handle->send(bytes(message.data), message.is_text));
    ASSERT_TRUE(answerer->own.handle->send(bytes(message.data), message.is_text));
  }
  // Unordered but lossless on loopback: compare as sets of messages.
  auto sorted = [](std::vector<Received> list) {
    std::sort(list.begin(), list.end(), [](const Received& a, const Received& b) {
      return std::tie(a.data, a.is_text) < std::tie(b.data, b.is_text);
    });
    return list;
  };
  ASSERT_TRUE(run_until(
      [&] {
        return answerer->remote->messages.size() == sent.size() && offerer->remote->messages.size() == sent.size();
      },
      5s));
  EXPECT_EQ(sorted(answerer->remote->messages), sorted(sent));
  EXPECT_EQ(sorted(offerer->remote->messages), sorted(sent));

  // Closing our channel closes the peer's view of it.
  bool closed = false;
  offerer->own.handle->close([&](const base::Status& status) { closed = status.has_value(); });
  ASSERT_TRUE(run_until([&] { return closed && answerer->remote->closed; }, 5s));
}

// The tool sends from its own threads while the executor reads the network,
// runs DTLS and SCTP and delivers: both at once, in both peers.
TEST_F(StackTest, SendsFromOtherThreadsWhileTheExecutorReceives) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  negotiate(*offerer, *answerer);
  ASSERT_TRUE(
      run_until([&] { return offerer->own.open && answerer->own.open && offerer->remote && answerer->remote; }, 10s));

  constexpr int kMessages = 300;
  std::atomic<int> refused{0};
  auto send_all = [&refused](const std::shared_ptr<RTCDataChannel>& channel) {
    for (int i = 0; i < kMessages; ++i) {
      std::string message = std::to_string(i);
      message.resize(1000, '.');
      if (!channel->send(bytes(message), false)) {
        ++refused;
      }
      std::this_thread::sleep_for(500us);
    }
  };
  std::thread from_offerer(send_all, offerer->own.handle);
  std::thread from_answerer(send_all, answerer->own.handle);
  const bool all_arrived = run_until(
      [&] { return answerer->remote->messages.size() == kMessages && offerer->remote->messages.size() == kMessages; },
      20s);
  from_offerer.join();
  from_answerer.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(all_arrived) << answerer->remote->messages.size() << " and " << offerer->remote->messages.size() << " of "
                           << kMessages << " arrived";
  for (const auto* received : {&answerer->remote->messages, &offerer->remote->messages}) {
    std::set<int> numbers;
    for (const auto& message : *received) {
      EXPECT_EQ(message.data.size(), 1000U);
      numbers.insert(std::stoi(message.data));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), kMessages - 1);
  }
}

TEST_F(StackTest, RefusesACertificateThatIsNotTheDescribedOne) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  const std::regex fingerprint("a=fingerprint:sha-256 [0-9A-F:]+");
  const std::string impostor =
      "a=fingerprint:sha-256 "
      "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20";
  negotiate(*offerer, *answerer,
            [&](const std::string& sdp) { return std::regex_replace(sdp, fingerprint, impostor); });
  ASSERT_TRUE(run_until([&] { return offerer->reached(RTCPeerConnectionState::Failed); }, 15s));
  EXPECT_FALSE(offerer->reached(RTCPeerConnectionState::Connected));
  EXPECT_FALSE(offerer->own.open);
  EXPECT_FALSE(offerer->own.handle->send(bytes("x")));
}

}  // namespace
}  // namespace rtc
