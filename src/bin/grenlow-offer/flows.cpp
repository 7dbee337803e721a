// The per-flow dispatcher. A datagram from a new client starts a session;
// until its channel opens, the client's datagrams wait in a small queue (a
// resolver's first query is not lost to the set-up), beyond which they are
// dropped as a congested path would drop them.
#include "flows.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/errno_text.hpp"
#include "base/socket_buffers.hpp"
#include "bridge.hpp"
#include "lib/description_text.hpp"
#include "rtc/log_target.hpp"
#include "session.hpp"
#include "udp_address.hpp"

namespace grenlow_offer {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One port takes the datagrams of every client, so it asks for 4 MiB in each direction.
constexpr int kPortBufferSize = 4 * 1024 * 1024;
// Above the largest UDP payload, so a datagram always fits whole.
constexpr std::size_t kLargestDatagram = 65536;
// Datagrams kept per client while its session comes up.
constexpr std::size_t kQueuedWhileOpening = 64;
constexpr auto kGatheringTimeout = 30s;

// A client address as a map key.
using ClientKey = std::uint64_t;
[[nodiscard]] ClientKey key_of(const sockaddr_in& address) noexcept {
  return (static_cast<ClientKey>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

// Runs a task on the executor and blocks for its result. The posted handler refers to locals of
// this call, which stay valid because get() waits. The executor must be running, and the caller
// must not be on its only thread, or the wait never ends. The task has to return a value.
template <class Task>
auto on_executor(net::io_context& executor, Task task) -> decltype(task()) {
  std::promise<decltype(task())> done;
  auto result = done.get_future();
  net::post(executor, [&] { done.set_value(task()); });
  return result.get();
}

rtc::RTCConfiguration configuration_of(const Options& options) {
  rtc::RTCConfiguration configuration;
  configuration.listen_addresses = {options.ice_listen};
  // All STUN URLs share one entry without credentials; the TURN URLs share another with the user
  // name and credential.
  if (!options.stun.empty()) configuration.ice_servers.push_back({options.stun, "", ""});
  if (!options.turn.empty()) configuration.ice_servers.push_back({options.turn, options.username, options.credential});
  return configuration;
}

// One client's session. Made and ended on the dispatcher's thread; the
// set-up runs on a thread of its own, which the destructor joins.
class Flow {
 public:
  enum class State { Opening, Open, Ended };

  Flow(net::io_context& executor, const Options& options, const RelaySettings& relay, int port, sockaddr_in client,
       std::shared_ptr<spdlog::logger> log)
      : executor_(executor), client_(client), log_(std::move(log)), last_activity_(SteadyClock::now()) {
    // The bridge owns a duplicate of the port's descriptor, so closing it leaves the port open for
    // other sessions, while replies still leave from the address the client wrote to. The client
    // is passed as the fixed destination.
    bridge_ = std::make_shared<Bridge>(base::UniqueFd(::fcntl(port, F_DUPFD_CLOEXEC, 0)), client, false, log_);
    finished_ = bridge_->finished();
    // Started last, since set_up() uses bridge_. Options and relay are held by reference and must
    // outlive the flow.
    setup_ = std::thread([this, &options, &relay] { set_up(options, relay); });
  }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  ~Flow() {
    // Joined first: set_up() posts tasks that use connection_, so none may still be coming when
    // the connection is torn down.
    if (setup_.joinable()) setup_.join();
    on_executor(executor_, [this] {
      bridge_->close_channels();
      // Null when set-up failed before the connection was created.
      if (connection_) connection_->close();
      connection_.reset();
      // on_executor() hands a value to its promise, so the task returns one nobody reads.
      return 0;
    });
  }

  // A datagram from the client: sent at once when the channel is open, else
  // kept (up to a bound) for when it opens.
  void from_client(std::span<const std::byte> datagram) {
    last_activity_ = SteadyClock::now();
    // Older datagrams go first. The new one is sent directly only if none is left waiting, which
    // keeps the client's order.
    flush();
    if (queued_.empty() && bridge_->send_datagram(datagram)) return;
    // The oldest are kept: with 64 waiting, the 65th is dropped. The bytes are copied because the
    // span points into the dispatcher's buffer, which the next receive overwrites.
    if (queued_.size() < kQueuedWhileOpening) {
      queued_.emplace_back(datagram.begin(), datagram.end());
    } else {
      ++dropped_;
    }
  }

  // The dispatcher's tick: sends what waited, notes replies, says whether
  // the session is still of use.
  [[nodiscard]] bool alive(SteadyClock::time_point now, std::chrono::seconds idle) {
    flush();
    const auto replies = bridge_->counters().messages_in.load(std::memory_order_relaxed);
    // A changed counter means a reply since the last tick, and its time is taken as this tick's.
    if (replies != replies_seen_) {
      replies_seen_ = replies;
      last_activity_ = now;
    }
    if (setup_failed_.load()) return false;
    // A zero wait polls without blocking. The value is never fetched, so the future stays valid
    // for later ticks.
    if (finished_.valid() && finished_.wait_for(0s) == std::future_status::ready) return false;
    // With an idle limit of 60 seconds and the last activity at 10, the first tick at 70 or later
    // ends the session.
    return now - last_activity_ < idle;
  }

  [[nodiscard]] const sockaddr_in& client() const noexcept { return client_; }

 private:
  // Stops at the first datagram that finds no channel and leaves it in front. One that the channel
  // refuses is removed too, since send_datagram() returns true for it.
  void flush() {
    while (!queued_.empty() && bridge_->send_datagram(queued_.front())) queued_.pop_front();
  }

  void set_up(const Options& options, const RelaySettings& relay) {
    auto gathered = bridge_->gathered();
    // Holds the first error of the whole set-up; each later stage runs only while it is still a
    // success.
    auto made = on_executor(executor_, [&]() -> base::Status {
      auto created = rtc::RTCPeerConnection::create(executor_, configuration_of(options), bridge_);
      if (!created) return base::fail("cannot create the peer connection", created.error());
      connection_ = *created;
      rtc::DataChannelInit init;
      // Unordered and without retransmission, the channel behaves like UDP: a lost datagram
      // neither comes again nor delays later ones.
      init.ordered = false;
      init.max_retransmits = 0;
      init.protocol = "raw";
      auto channel = connection_->create_data_channel("data", init);
      if (!channel) return base::fail("cannot create the data channel", channel.error());
      // Watched before the local description is set, so the handler is in place before the channel
      // can open.
      bridge_->watch(*channel, false);
      auto offer = connection_->create_offer();
      if (!offer) return tl::unexpected(offer.error());
      return connection_->set_local_description(*offer);
    });
    // Waited for on this thread, because the callback that completes gathering needs the executor
    // free.
    if (made && gathered.wait_for(kGatheringTimeout) != std::future_status::ready) {
      made = base::fail("ICE gathering did not complete in time");
    }
    std::string answer_line;
    if (made) {
      // Read again after gathering rather than reusing the offer, so that the text carries the
      // gathered candidates.
      const auto description = on_executor(executor_, [&] { return connection_->local_description(); });
      auto text = description ? osprel::encode_description_text(rtc::to_string(description->type), description->sdp)
                              : base::Result<std::string>(base::fail("no local description"));
      // A failed encoding skips the exchange and passes its error on through answer.
      auto answer = text ? exchange_through_relay(*text, relay, options.timeout)
                         : base::Result<std::string>(tl::unexpected(text.error()));
      if (answer) {
        answer_line = std::move(*answer);
      } else {
        made = tl::unexpected(answer.error());
      }
    }
    if (made) {
      auto answer = read_description_line(answer_line);
      made = answer ? on_executor(executor_, [&] { return connection_->set_remote_description(*answer); })
                    : base::Status(tl::unexpected(answer.error()));
    }
    if (!made) {
      log_->error("client {}: {}", ipv4_address_text(client_), made.error().text());
      // Read by alive() on the dispatcher's thread, which then ends the session at its next tick.
      setup_failed_.store(true);
      return;
    }
    log_->info("client {}: answer received through the relay", ipv4_address_text(client_));
  }

  net::io_context& executor_;
  const sockaddr_in client_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Bridge> bridge_;
  std::future<int> finished_;
  std::shared_ptr<rtc::RTCPeerConnection> connection_;  // executor thread
  std::thread setup_;
  std::atomic<bool> setup_failed_{false};
  // Touched by the dispatcher's thread alone, so it needs no lock.
  std::deque<std::vector<std::byte>> queued_;
  std::uint64_t dropped_ = 0;
  std::uint64_t replies_seen_ = 0;
  SteadyClock::time_point last_activity_;
};

}  // namespace

int run_flows(const Options& options, const RelaySettings& relay) {
  auto log = spdlog::get(std::string(kProgram));
  const auto local = parse_ipv4_address(options.listen);
  if (!local) {
    log->error("invalid --listen address \"{}\" (HOST:PORT, IPv4)", options.listen);
    return 2;
  }
  base::UniqueFd port(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!port.valid() || ::bind(port.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0) {
    log->error("cannot bind UDP {}: {}", options.listen, base::errno_text(errno));
    return 1;
  }
  // 200 ms, so that with no traffic the loop still wakes to check stop and to run its tick.
  const timeval receive_timeout{0, 200000};
  (void)::setsockopt(port.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
  base::request_socket_buffers(port.get(), kPortBufferSize);
  // Asks for the address really bound, because port 0 lets the kernel choose one.
  sockaddr_in bound{};
  socklen_t bound_length = sizeof(bound);
  (void)::getsockname(port.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  log->info("one session per client on UDP {}, at most {}", ipv4_address_text(bound), options.max_flows);

  net::io_context executor(1);
  // Keeps run() from returning while no handler is pending.
  auto work = net::make_work_guard(executor);
  std::thread executor_thread([&executor] {
    pthread_setname_np(pthread_self(), "op-executor");
    executor.run();
  });
  std::atomic<bool> stop{false};
  net::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code& error, int) {
    // A cancelled wait also calls this handler, with an error set, and must not count as a signal.
    if (!error) stop.store(true);
  });

  std::map<ClientKey, std::unique_ptr<Flow>> flows;
  std::uint64_t refused = 0;
  std::vector<std::byte> buffer(kLargestDatagram);
  auto last_tick = SteadyClock::now();
  while (!stop.load()) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t got =
        ::recvfrom(port.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // A time-out is no error here: it falls through to the tick below.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log->error("UDP receive failed: {}", base::errno_text(errno));
      break;
    }
    if (got >= 0) {
      const ClientKey key = key_of(from);
      auto it = flows.find(key);
      if (it == flows.end()) {
        // Checked for unknown clients only, so those with a session go on at the limit. The
        // warning is logged for the first refusal of the run, not for each one.
        if (flows.size() >= options.max_flows) {
          if (refused++ == 0)
            log->warn("{} sessions already: client {} dropped", flows.size(), ipv4_address_text(from));
          continue;
        }
        log->info("client {}: a new session", ipv4_address_text(from));
        // The constructor starts the set-up and returns, so this first datagram normally goes into
        // the flow's queue just below.
        it = flows.emplace(key, std::make_unique<Flow>(executor, options, relay, port.get(), from, log)).first;
      }
      it->second->from_client(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    const auto now = SteadyClock::now();
    // Under load the flows are visited at most every 100 ms, not for each datagram.
    if (now - last_tick < 100ms) continue;
    last_tick = now;
    for (auto flow = flows.begin(); flow != flows.end();) {
      if (flow->second->alive(now, options.flow_idle)) {
        ++flow;
      } else {
        log->info("client {}: session closed", ipv4_address_text(flow->second->client()));
        // erase() gives the next iterator, as the erased one can't be advanced. The flow's
        // destructor runs here and uses the executor.
        flow = flows.erase(flow);
      }
    }
  }

  log->info("stopping {} sessions", flows.size());
  // The flows go first: their destructors post to the executor and wait, which would hang once it
  // has stopped. Then stop() ends run() even though the signal wait may still be pending, and the
  // join can return.
  flows.clear();
  work.reset();
  executor.stop();
  executor_thread.join();
  return 0;
}

}  // namespace grenlow_offer
