// Two libnice agents on loopback: gathering, checks, datagrams both ways, and
// a peer that vanishes.
#include "ice/ice_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::shared_ptr<IceTransport> transport;
  std::vector<IceState> states;
  bool gathered = false;
  std::vector<std::string> received;

  [[nodiscard]] bool reached(IceState state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

class IceTransportTest : public testing::Test {
 protected:
  std::unique_ptr<Peer> make_peer(const std::vector<std::string>& listen = {"127.0.0.1:0"}) {
    auto peer = std::make_unique<Peer>();
    auto local = resolve_local_addresses(listen, {});
    EXPECT_TRUE(local) << local.error().text();
    IceTransportConfig config;
    config.executor = &io_;
    config.local = *local;
    Peer* raw = peer.get();
    config.on_state = [raw](IceState state) { raw->states.push_back(state); };
    config.on_gathering_done = [raw] { raw->gathered = true; };
    config.on_datagram = [raw](std::span<const std::byte> datagram) {
      raw->received.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    };
    auto transport = IceTransport::create(std::move(config));
    EXPECT_TRUE(transport) << transport.error().text();
    peer->transport = *transport;
    return peer;
  }

  // Runs the executor until the condition holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      io_.run_for(20ms);
      io_.restart();
    }
    return true;
  }

  void connect(Peer& offerer, Peer& answerer) {
    offerer.transport->set_controlling(true);
    answerer.transport->set_controlling(false);
    ASSERT_TRUE(offerer.transport->gather());
    ASSERT_TRUE(answerer.transport->gather());
    ASSERT_TRUE(run_until([&] { return offerer.gathered && answerer.gathered; }, 5s));
    const auto a = offerer.transport->local_credentials();
    const auto b = answerer.transport->local_credentials();
    ASSERT_TRUE(answerer.transport->set_remote(a.ufrag, a.pwd, offerer.transport->local_candidates()));
    ASSERT_TRUE(offerer.transport->set_remote(b.ufrag, b.pwd, answerer.transport->local_candidates()));
    ASSERT_TRUE(
        run_until([&] { return offerer.reached(IceState::Connected) && answerer.reached(IceState::Connected); }, 10s));
  }

  static std::span<const std::byte> bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
  }

  boost::asio::io_context io_;
};

TEST_F(IceTransportTest, GathersOnTheExplicitLoopbackAddress) {
  auto peer = make_peer();
  const auto credentials = peer->transport->local_credentials();
  EXPECT_GE(credentials.ufrag.size(), 4U);
  EXPECT_GE(credentials.pwd.size(), 22U);
  ASSERT_TRUE(peer->transport->gather());
  ASSERT_TRUE(run_until([&] { return peer->gathered; }, 5s));
  const auto candidates = peer->transport->local_candidates();
  ASSERT_EQ(candidates.size(), 1U);
  EXPECT_EQ(candidates[0].address, "127.0.0.1");
  EXPECT_EQ(candidates[0].type, sdp::CandidateType::Host);
  EXPECT_NE(candidates[0].port, 0);
}

TEST_F(IceTransportTest, ConnectsAndCarriesDatagramsBothWays) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);

  // Datagrams may be sent before the other side has finished nominating;
  // retry for a bounded time until one arrives, then check the rest.
  ASSERT_TRUE(run_until(
      [&] {
        (void)offerer->transport->send(bytes("ping"));
        return !answerer->received.empty();
      },
      5s));
  EXPECT_EQ(answerer->received.front(), "ping");
  answerer->received.clear();
  // libnice sends no zero-length datagram (DTLS never needs one); every
  // other size arrives whole and in order on loopback.
  EXPECT_FALSE(answerer->transport->send(bytes("")));
  const std::vector<std::string> messages = {"a", std::string(1200, 'x'), std::string(9000, 'y')};
  for (const auto& message : messages) {
    EXPECT_TRUE(answerer->transport->send(bytes(message))) << message.size();
  }
  ASSERT_TRUE(run_until([&] { return offerer->received.size() >= messages.size(); }, 5s));
  EXPECT_EQ(std::vector<std::string>(offerer->received.end() - 3, offerer->received.end()), messages);
}

// libnice ticks its check timer every 20 ms while it waits for a nomination
// (15 s once its checks have run out); a connected agent must not keep
// ticking for that long.
TEST_F(IceTransportTest, TheCheckTimerStopsOnceConnected) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::size_t handlers = 0;
  do {
    handlers = io_.run_for(500ms);  // a 20 ms tick on either agent: over 20
    io_.restart();
  } while (handlers > 5 && std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(handlers, 5U) << "handlers in the last half second";
  // The session still works once the timer is quiet.
  ASSERT_TRUE(run_until(
      [&] {
        (void)offerer->transport->send(bytes("ping"));
        return !answerer->received.empty();
      },
      5s));
}

// Consent (RFC 7675) lasts kConsentLifetime after the layer above last
// authenticated something from the peer: a pair whose owners keep renewing
// it outlives that with no data at all; one that stops being renewed is
// disconnected after kQuietAfter, and connected again at the next renewal.
TEST_F(IceTransportTest, ConsentLastsWhileTheOwnerRenewsIt) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  bool renew_offerer = true;
  const auto renew_for = [&](std::chrono::milliseconds how_long, const std::function<bool()>& until) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    return run_until(
        [&] {
          if (renew_offerer) {
            offerer->transport->renew_consent();
          }
          answerer->transport->renew_consent();
          return until() || std::chrono::steady_clock::now() >= end;
        },
        how_long + 1s);
  };
  const auto lost = [&] {
    return offerer->reached(IceState::Disconnected) || offerer->reached(IceState::Failed) ||
           answerer->reached(IceState::Disconnected) || answerer->reached(IceState::Failed);
  };
  ASSERT_TRUE(renew_for(kConsentLifetime + 6s, lost));
  EXPECT_FALSE(lost()) << "a renewed pair lost consent";

  renew_offerer = false;
  const auto quiet_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(renew_for(kQuietAfter + 7s, [&] { return offerer->reached(IceState::Disconnected); }));
  ASSERT_TRUE(offerer->reached(IceState::Disconnected));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, kQuietAfter - 5s);
  renew_offerer = true;
  ASSERT_TRUE(renew_for(2s, [&] { return offerer->states.back() == IceState::Connected; }));
  EXPECT_EQ(offerer->states.back(), IceState::Connected);
  EXPECT_FALSE(offerer->reached(IceState::Failed));
  EXPECT_FALSE(answerer->reached(IceState::Disconnected));
  ASSERT_TRUE(run_until(
      [&] {
        (void)offerer->transport->send(bytes("still here"));
        return !answerer->received.empty();
      },
      5s));
}

// A peer that vanishes: nothing renews consent any more, so the pair is
// disconnected after kQuietAfter (sending goes on) and fails when consent
// expires.
TEST_F(IceTransportTest, ReportsFailureWhenThePeerVanishes) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  offerer->transport->renew_consent();  // as the secure transport's first records do
  answerer.reset();                     // gone without a word
  const auto start = std::chrono::steady_clock::now();
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  ASSERT_TRUE(run_until([&] { return offerer->reached(IceState::Disconnected); }, 25s));
  const double disconnected = seconds_since_start();
  EXPECT_FALSE(offerer->reached(IceState::Failed));
  EXPECT_TRUE(offerer->transport->send(bytes("anyone?")));
  ASSERT_TRUE(run_until([&] { return offerer->reached(IceState::Failed); }, 20s));
  const double failed = seconds_since_start();
  RecordProperty("disconnected_after_ms", static_cast<int>(disconnected * 1000));
  RecordProperty("failed_after_ms", static_cast<int>(failed * 1000));
  // The one renewal counts from the connection's first look at consent;
  // consent is looked at every 5 s.
  EXPECT_GE(disconnected, 14.0);
  EXPECT_GE(failed, 29.0);
  EXPECT_LE(failed, 31.0);
  EXPECT_FALSE(offerer->transport->send(bytes("late")));
  // Expired consent is final: a late proof changes nothing.
  offerer->transport->renew_consent();
  (void)run_until([] { return false; }, 200ms);
  EXPECT_EQ(offerer->states.back(), IceState::Failed);
  EXPECT_FALSE(offerer->transport->send(bytes("later")));
}

TEST_F(IceTransportTest, FailsWhenNoPeerAnswers) {
  auto offerer = make_peer();
  offerer->transport->set_controlling(true);
  ASSERT_TRUE(offerer->transport->gather());
  ASSERT_TRUE(run_until([&] { return offerer->gathered; }, 5s));
  // A port on loopback where nobody listens.
  const std::vector<sdp::Candidate> nobody = {{"1", 1, 2130706431, "127.0.0.1", 9, sdp::CandidateType::Host, "", 0}};
  ASSERT_TRUE(offerer->transport->set_remote("abcd", "abcdefghijklmnopqrstuv", nobody));
  ASSERT_TRUE(run_until([&] { return offerer->reached(IceState::Failed); }, 60s));
  EXPECT_FALSE(offerer->reached(IceState::Connected));
}

// A UDP socket on loopback that takes datagrams and never answers.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // STUN Binding requests received so far, counted by transaction id.
  const std::map<std::string, int>& binding_requests() {
    std::array<unsigned char, 1500> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n < 0) {
        break;
      }
      // RFC 5389 §6: type 0x0001, then length, magic cookie, transaction id.
      if (n >= 20 && buffer[0] == 0x00 && buffer[1] == 0x01) {
        ++requests_[std::string(buffer.begin() + 8, buffer.begin() + 20)];
      }
    }
    return requests_;
  }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::map<std::string, int> requests_;
};

class IceSilentPeer : public IceTransportTest, public testing::WithParamInterface<bool> {};

// The check on a pair whose peer never answers goes out five times (one
// transaction), then the pair fails and ICE reports Failed; the same when
// the remote candidates are set before gathering, as an answerer does.
TEST_P(IceSilentPeer, ChecksGoOutFiveTimesThenIceFails) {
  const bool remote_first = GetParam();
  SilentPeer silent;
  auto peer = make_peer();
  peer->transport->set_controlling(!remote_first);
  const std::vector<sdp::Candidate> candidates = {
      {"1", 1, 2130706431, "127.0.0.1", silent.port(), sdp::CandidateType::Host, "", 0}};
  if (remote_first) {
    ASSERT_TRUE(peer->transport->set_remote("abcd", "abcdefghijklmnopqrstuv", candidates));
  }
  ASSERT_TRUE(peer->transport->gather());
  ASSERT_TRUE(run_until([&] { return peer->gathered; }, 5s));
  if (!remote_first) {
    ASSERT_TRUE(peer->transport->set_remote("abcd", "abcdefghijklmnopqrstuv", candidates));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return peer->reached(IceState::Failed); }, 60s));
  RecordProperty(
      "failed_after_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  EXPECT_FALSE(peer->reached(IceState::Connected));
  const auto& requests = silent.binding_requests();
  ASSERT_EQ(requests.size(), 1U) << "one check transaction";
  EXPECT_EQ(requests.begin()->second, 5) << "transmissions of the check";
}

INSTANTIATE_TEST_SUITE_P(Order, IceSilentPeer, testing::Bool(),
                         [](const auto& info) { return info.param ? "remote_first" : "gathered_first"; });

TEST_F(IceTransportTest, CallsNothingBackOnceDestroyed) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  for (int i = 0; i < 100; ++i) {
    (void)answerer->transport->send(bytes("in flight"));
  }
  // Destroyed with datagrams and states possibly posted but not yet run.
  offerer->transport.reset();
  const auto received = offerer->received.size();
  const auto states = offerer->states.size();
  io_.run_for(300ms);
  EXPECT_EQ(offerer->received.size(), received);
  EXPECT_EQ(offerer->states.size(), states);
}

// A burst that arrives while the executor is busy elsewhere: one read takes
// what the socket holds, but at most kMaxPendingDatagrams wait for processing; the
// rest is dropped as a full network queue would drop it, so an overloaded
// receiver never works through a stale backlog.
TEST_F(IceTransportTest, ABacklogBeyondItsBoundIsDropped) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  answerer->received.clear();
  // This thread is the executor: nothing is received while it sends.
  int sent = 0;
  for (int i = 0; i < 3000; ++i) {
    sent += offerer->transport->send(bytes("burst")) ? 1 : 0;
  }
  ASSERT_GT(sent, 2000);
  io_.run_for(500ms);
  EXPECT_GE(answerer->received.size(), 1U);
  EXPECT_LE(answerer->received.size(), kMaxPendingDatagrams);
}

// A sender on another thread (the tool's) keeps sending while the owner
// destroys the transport on the executor: the sends reach the peer until
// then, fail afterwards, and the sender never holds the transport.
TEST_F(IceTransportTest, ASenderOnAnotherThreadOutlivesTheTransport) {
  auto offerer = make_peer();
  auto answerer = make_peer();
  connect(*offerer, *answerer);
  const auto send = offerer->transport->datagram_sender();
  std::weak_ptr<IceTransport> watched = offerer->transport;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::thread sender([&] {
    while (!done) {
      (send(bytes("from the sender")) ? accepted : refused)++;
      std::this_thread::sleep_for(1ms);
    }
  });
  io_.run_for(200ms);
  offerer->transport.reset();
  EXPECT_TRUE(watched.expired());
  const int refused_before = refused.load();
  io_.run_for(100ms);
  done = true;
  sender.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), refused_before);
  EXPECT_FALSE(answerer->received.empty());
  EXPECT_FALSE(send(bytes("after the end")));
}

}  // namespace
}  // namespace rtc::ice
