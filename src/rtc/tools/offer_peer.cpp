// offer_peer: a WebRTC peer on our stack that bridges a local UDP port to a
// data channel, so grenlow can be tried (and tested, and measured) without a
// browser. By default it makes the offer; with --answer it answers one.
//
//   offer_peer --listen 127.0.0.1:5000 > offer.txt < answer.txt
//
// The offer (or answer) text goes to standard output as one line: base64 of
// the compact JSON {"type":"offer","sdp":"..."}, the form grenlow reads and
// writes. The other side's text is read from standard input as one line.
// Logs go to standard error. See --help.
//
// Channels: it opens its own channel "data" (unordered, no retransmissions,
// protocol "raw") and accepts the channels the peer opens. Datagrams that
// arrive on the UDP port are sent on the first open channel labelled "data"
// that the PEER opened (grenlow reads only its own channel), or, while
// there is none, on our own "data" channel. Messages from any channel
// labelled "data" go back to the UDP address that sent the last datagram.
//
// Threads: "offer_peer" (main: signaling on the console, then waiting),
// "op-executor" (the stack and the channel events), "op-udp-in" (UDP
// receive and channel sends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/src.hpp>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "ice/errno_text.hpp"
#include "rtc/log_target.hpp"
#include "rtc/peer_connection.hpp"

namespace {

namespace net = boost::asio;
namespace json = boost::json;
using rtc::ice::errno_text;
using namespace std::chrono_literals;

constexpr const char* kUsage = R"(offer_peer: a WebRTC peer that bridges a local UDP port to a data channel.

Usage: offer_peer [options]

  --listen HOST:PORT   UDP address to bridge (default 127.0.0.1:0). Datagrams
                       received there are sent as binary messages; messages
                       from the peer go back to the sender of the last
                       datagram.
  --send-to HOST:PORT  send messages from the peer to this UDP address instead
                       of the sender of the last datagram
  --echo               no UDP bridge: send every message back on the channel
                       it came from, text as text (for interop tests)
  --answer             answer an offer read from standard input instead of
                       making one
  --ice-listen HOST:PORT
                       ICE listen address (default 0.0.0.0:0: every IPv4
                       interface, ephemeral port)
  --stun URL           a STUN server, e.g. stun:stun.example.org:3478
  --turn URL           a TURN server (turn:host[:port][?transport=udp|tcp],
                       turns:host[:port]); needs --username and --credential
  --username NAME      TURN user name
  --credential TEXT    TURN credential
  --timeout SECONDS    give up when not connected within this time (default 60)
  --log LEVEL          trace, debug, info (default), warn, error, off
  --help               this text

Signaling: the local description (offer, or answer with --answer) is written
to standard output as one line, base64 of {"type":"...","sdp":"..."}, once
ICE gathering is complete; the peer's description is read from standard input
as one line in the same form (plain JSON is accepted too).

Channels: offer_peer opens a channel "data" (unordered, maxRetransmits 0,
protocol "raw") and accepts the peer's channels. Outgoing datagrams use the
first open channel labelled "data" that the peer opened, else our own.

Exit status: 0 when stopped by SIGINT or SIGTERM or when the peer's data
channel ends (closed, or its association aborted or lost), 1 when the
connection reaches "failed" first or cannot be set up, 2 for a wrong command
line.
)";

struct Options {
  bool help = false;
  std::string listen = "127.0.0.1:0";
  std::string send_to;
  bool echo = false;
  bool answer = false;
  std::string ice_listen = "0.0.0.0:0";
  std::vector<std::string> stun;
  std::vector<std::string> turn;
  std::string username;
  std::string credential;
  std::chrono::seconds timeout{60};
  std::string log_level = "info";
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        std::cerr << "offer_peer: " << arg << " needs a value\n";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--answer") {
      options.answer = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--listen" || arg == "--send-to" || arg == "--ice-listen" || arg == "--stun" || arg == "--turn" ||
               arg == "--username" || arg == "--credential" || arg == "--timeout" || arg == "--log") {
      if (!(v = value())) {
        return std::nullopt;
      }
      if (arg == "--listen") {
        options.listen = *v;
      } else if (arg == "--send-to") {
        options.send_to = *v;
      } else if (arg == "--ice-listen") {
        options.ice_listen = *v;
      } else if (arg == "--stun") {
        options.stun.push_back(*v);
      } else if (arg == "--turn") {
        options.turn.push_back(*v);
      } else if (arg == "--username") {
        options.username = *v;
      } else if (arg == "--credential") {
        options.credential = *v;
      } else if (arg == "--timeout") {
        char* end = nullptr;
        const long seconds = std::strtol(v->c_str(), &end, 10);
        if (end == v->c_str() || *end != '\0' || seconds <= 0 || seconds > 86400) {
          std::cerr << "offer_peer: --timeout needs a number of seconds\n";
          return std::nullopt;
        }
        options.timeout = std::chrono::seconds(seconds);
      } else {
        options.log_level = *v;
      }
    } else {
      std::cerr << "offer_peer: unknown option " << arg << " (see --help)\n";
      return std::nullopt;
    }
  }
  return options;
}

// --- signaling texts --------------------------------------------------------

std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(written);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
    --length;
  }
  out.resize(length);
  return out;
}

const char* type_name(rtc::RTCSdpType type) {
  switch (type) {
    case rtc::RTCSdpType::Offer:
      return "offer";
    case rtc::RTCSdpType::Answer:
      return "answer";
    case rtc::RTCSdpType::Pranswer:
      return "pranswer";
    case rtc::RTCSdpType::Rollback:
      return "rollback";
    case rtc::RTCSdpType::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string encode_description(const rtc::RTCSessionDescription& description) {
  json::object object;
  object["type"] = type_name(description.type);
  object["sdp"] = description.sdp;
  return base64_encode(json::serialize(object));
}

base::Result<rtc::RTCSessionDescription> decode_description(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::string json_text = text;
  if (text.empty() || text.front() != '{') {
    auto decoded = base64_decode(text);
    if (!decoded) {
      return base::fail("the description text is neither base64 nor JSON");
    }
    json_text = std::move(*decoded);
  }
  boost::system::error_code error;
  const json::value value = json::parse(json_text, error);
  if (error || !value.is_object()) {
    return base::fail("the description text is not a JSON object");
  }
  const auto& object = value.as_object();
  const auto* type = object.if_contains("type");
  const auto* sdp = object.if_contains("sdp");
  if (type == nullptr || sdp == nullptr || !type->is_string() || !sdp->is_string()) {
    return base::fail("the description needs the strings \"type\" and \"sdp\"");
  }
  rtc::RTCSessionDescription description;
  const std::string_view type_text = type->as_string();
  if (type_text == "offer") {
    description.type = rtc::RTCSdpType::Offer;
  } else if (type_text == "answer") {
    description.type = rtc::RTCSdpType::Answer;
  } else {
    return base::fail("unexpected description type \"" + std::string(type_text) + "\"");
  }
  description.sdp = std::string(sdp->as_string());
  return description;
}

// --- the UDP side -----------------------------------------------------------

std::optional<sockaddr_in> parse_ipv4(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host = text.substr(0, colon);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1 || *end != '\0' ||
      port < 0 || port > 65535 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

struct Counters {
  std::atomic<std::uint64_t> datagrams_in{0};   // from UDP, sent on the channel
  std::atomic<std::uint64_t> send_failures{0};  // could not be sent (no channel, full)
  std::atomic<std::uint64_t> messages_in{0};    // from the channel, written to UDP
  std::atomic<std::uint64_t> unroutable{0};     // messages before any UDP sender
};

// The bridge between the UDP socket and the channels.
class Bridge : public rtc::RTCPeerConnectionEventHandler, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(base::UniqueFd socket, std::optional<sockaddr_in> send_to, bool echo, std::shared_ptr<spdlog::logger> log)
      : socket_(std::move(socket)), echo_(echo), log_(std::move(log)) {
    if (send_to) {
      last_sender_ = send_to;
      fixed_destination_ = true;
    }
  }

  // Executor thread (all handler calls).
  void on_connection_state(rtc::RTCPeerConnectionState state) override {
    static constexpr const char* kNames[] = {"Unspecified",  "new",    "connecting", "connected",
                                             "disconnected", "failed", "closed"};
    log_->info("connection state: {}", kNames[static_cast<int>(state)]);
    if (state == rtc::RTCPeerConnectionState::Failed) {
      finish(1, "the connection failed");
    }
  }
  void on_ice_gathering_state(rtc::RTCIceGatheringState state) override {
    if (state == rtc::RTCIceGatheringState::Complete) {
      std::lock_guard lock(mutex_);
      if (!gathered_set_) {
        gathered_set_ = true;
        gathered_.set_value();
      }
    }
  }
  void on_data_channel(std::shared_ptr<rtc::RTCDataChannel> channel) override {
    log_->info("the peer opened channel \"{}\" (protocol \"{}\")", channel->label(), channel->protocol());
    watch(channel, true);
  }

  void watch(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote) {
    channels_.push_back(channel);
    std::weak_ptr<rtc::RTCDataChannel> weak_channel = channel;
    // A channel that ends on an error ended with its transport: SCTP was
    // aborted (aiortc and browsers abort on close) or gave up on a vanished
    // peer, which usrsctp reports alike. Either way the session is over; the
    // log says which.
    channel->on_event([weak_self = weak_from_this(), weak_channel, remote,
                       transport_error = std::string()](rtc::DataChannelEvent event) mutable {
      auto self = weak_self.lock();
      auto channel = weak_channel.lock();
      if (!self || !channel) {
        return;
      }
      switch (event.kind) {
        case rtc::DataChannelEvent::Kind::Open:
          self->log_->info("channel \"{}\" open, id {}, {}", channel->label(), channel->id().value_or(0),
                           remote ? "opened by the peer" : "ours");
          if (channel->label() == "data") {
            self->choose_target(channel, remote);
          }
          break;
        case rtc::DataChannelEvent::Kind::Message:
          if (self->echo_) {
            if (!channel->send(event.data, event.is_text)) {
              self->counters.send_failures.fetch_add(1, std::memory_order_relaxed);
            }
            self->counters.messages_in.fetch_add(1, std::memory_order_relaxed);
          } else if (channel->label() == "data") {
            self->to_udp(event.data);
          }
          break;
        case rtc::DataChannelEvent::Kind::Error:
          self->log_->warn("channel \"{}\": {}", channel->label(), event.error);
          transport_error = event.error;
          break;
        case rtc::DataChannelEvent::Kind::Close:
          self->log_->info("channel \"{}\" closed", channel->label());
          self->forget_target(channel);
          if (remote && channel->label() == "data") {
            self->finish(0, transport_error.empty()
                                ? std::string("the peer closed its data channel")
                                : "the data channel ended with the association: " + transport_error);
          }
          break;
        default:
          break;
      }
    });
  }

  // "op-udp-in" thread.
  void run_udp_in(const std::atomic<bool>& stop) {
    std::vector<std::byte> buffer(65536);
    while (!stop.load()) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t got =
          ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          log_->error("UDP receive failed: {}", errno_text(errno));
          return;
        }
        continue;
      }
      if (!fixed_destination_) {
        std::lock_guard lock(mutex_);
        if (!last_sender_ || last_sender_->sin_port != from.sin_port ||
            last_sender_->sin_addr.s_addr != from.sin_addr.s_addr) {
          log_->info("UDP peer {}", address_text(from));
        }
        last_sender_ = from;
      }
      counters.datagrams_in.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<rtc::RTCDataChannel> target;
      {
        std::lock_guard lock(mutex_);
        target = target_;
      }
      if (!target || !target->send(std::span(buffer.data(), static_cast<std::size_t>(got)))) {
        counters.send_failures.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  std::future<void> gathered() { return gathered_.get_future(); }
  std::future<int> finished() { return finished_.get_future(); }

  void finish(int status, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (!finished_set_) {
      finished_set_ = true;
      log_->log(status == 0 ? spdlog::level::info : spdlog::level::err, "{}", why);
      finished_.set_value(status);
    }
  }

  void close_channels() {
    for (const auto& channel : channels_) {
      channel->close(nullptr);
    }
    channels_.clear();
    std::lock_guard lock(mutex_);
    target_.reset();
  }

  Counters counters;

 private:
  void choose_target(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote) {
    std::lock_guard lock(mutex_);
    if (!target_ || (remote && !target_remote_)) {
      target_ = channel;
      target_remote_ = remote;
    }
  }

  void forget_target(const std::shared_ptr<rtc::RTCDataChannel>& channel) {
    std::lock_guard lock(mutex_);
    if (target_ == channel) {
      target_.reset();
    }
  }

  void to_udp(const std::vector<std::byte>& message) {
    std::optional<sockaddr_in> to;
    {
      std::lock_guard lock(mutex_);
      to = last_sender_;
    }
    if (!to) {
      counters.unroutable.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    counters.messages_in.fetch_add(1, std::memory_order_relaxed);
    (void)::sendto(socket_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
                   sizeof(*to));
  }

  base::UniqueFd socket_;
  const bool echo_;
  bool fixed_destination_ = false;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::shared_ptr<rtc::RTCDataChannel>> channels_;  // executor thread

  std::mutex mutex_;
  std::optional<sockaddr_in> last_sender_;
  std::shared_ptr<rtc::RTCDataChannel> target_;
  bool target_remote_ = false;
  std::promise<void> gathered_;
  bool gathered_set_ = false;
  std::promise<int> finished_;
  bool finished_set_ = false;
};

// Runs `task` on the executor and waits for its result.
template <class Task>
auto on_executor(net::io_context& executor, Task task) -> decltype(task()) {
  std::promise<decltype(task())> done;
  auto result = done.get_future();
  net::post(executor, [&] { done.set_value(task()); });
  return result.get();
}

std::shared_ptr<spdlog::logger> make_logger(const char* name, const std::shared_ptr<spdlog::sinks::sink>& sink,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(level);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%SZ %-5l %n] %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

int run(const Options& options) {
  const auto level = spdlog::level::from_str(options.log_level);
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  make_logger(rtc::kLogTarget, sink, level);
  auto log = make_logger("offer_peer", sink, level);

  const auto local = parse_ipv4(options.listen);
  if (!local) {
    log->error("invalid --listen address \"{}\" (HOST:PORT, IPv4)", options.listen);
    return 2;
  }
  std::optional<sockaddr_in> send_to;
  if (!options.send_to.empty()) {
    send_to = parse_ipv4(options.send_to);
    if (!send_to) {
      log->error("invalid --send-to address \"{}\" (HOST:PORT, IPv4)", options.send_to);
      return 2;
    }
  }
  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0) {
    log->error("cannot bind UDP {}: {}", options.listen, errno_text(errno));
    return 1;
  }
  const timeval receive_timeout{0, 200000};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
  sockaddr_in bound{};
  socklen_t bound_length = sizeof(bound);
  (void)::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  if (options.echo) {
    log->info("echoing every message on its channel");
  } else {
    log->info("bridging UDP {}", address_text(bound));
  }

  rtc::RTCConfiguration configuration;
  configuration.listen_addresses = {options.ice_listen};
  if (!options.stun.empty()) {
    configuration.ice_servers.push_back({options.stun, "", ""});
  }
  if (!options.turn.empty()) {
    configuration.ice_servers.push_back({options.turn, options.username, options.credential});
  }

  std::optional<rtc::RTCSessionDescription> remote;
  if (options.answer) {
    std::string line;
    if (!std::getline(std::cin, line)) {
      log->error("no offer on standard input");
      return 1;
    }
    auto offer = decode_description(line);
    if (!offer) {
      log->error("cannot read the offer: {}", offer.error().text());
      return 1;
    }
    remote = std::move(*offer);
  }

  net::io_context executor(1);
  auto work = net::make_work_guard(executor);
  std::thread executor_thread([&executor] {
    pthread_setname_np(pthread_self(), "op-executor");
    executor.run();
  });
  auto bridge = std::make_shared<Bridge>(std::move(socket), send_to, options.echo, log);
  auto gathered = bridge->gathered();
  auto finished = bridge->finished();

  net::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([bridge](const boost::system::error_code& error, int) {
    if (!error) {
      bridge->finish(0, "stopped by a signal");
    }
  });

  std::shared_ptr<rtc::RTCPeerConnection> connection;
  std::atomic<bool> stop_udp{false};
  std::thread udp_thread;
  auto shut_down = [&](int status) {
    stop_udp.store(true);
    if (udp_thread.joinable()) {
      udp_thread.join();
    }
    on_executor(executor, [&] {
      // Ending anyway: a late SIGINT or SIGTERM must not cut the close short.
      // Clearing the set restores the default actions, so ignore them after
      // (shutting down is bounded).
      boost::system::error_code ignored;
      signals.clear(ignored);
      (void)std::signal(SIGINT, SIG_IGN);
      (void)std::signal(SIGTERM, SIG_IGN);
      bridge->close_channels();
      if (connection) {
        connection->close();
      }
      connection.reset();
      return 0;
    });
    work.reset();
    executor.stop();
    executor_thread.join();
    log->info("datagrams in {}, sent {}, not sent {}; messages out to UDP {}, with no UDP peer yet {}",
              bridge->counters.datagrams_in.load(),
              bridge->counters.datagrams_in.load() - bridge->counters.send_failures.load(),
              bridge->counters.send_failures.load(), bridge->counters.messages_in.load(),
              bridge->counters.unroutable.load());
    return status;
  };

  auto setup = on_executor(executor, [&]() -> base::Status {
    auto created = rtc::RTCPeerConnection::create(executor, configuration, bridge);
    if (!created) {
      return base::fail("cannot create the peer connection", created.error());
    }
    connection = *created;
    rtc::DataChannelInit init;
    init.ordered = false;
    init.max_retransmits = 0;
    init.protocol = "raw";
    auto channel = connection->create_data_channel("data", init);
    if (!channel) {
      return base::fail("cannot create the data channel", channel.error());
    }
    bridge->watch(*channel, false);
    if (remote) {
      if (auto applied = connection->set_remote_description(*remote); !applied) {
        return applied;
      }
    }
    auto local = remote ? connection->create_answer() : connection->create_offer();
    if (!local) {
      return tl::unexpected(local.error());
    }
    return connection->set_local_description(*local);
  });
  if (!setup) {
    log->error("{}", setup.error().text());
    return shut_down(1);
  }

  if (gathered.wait_for(30s) != std::future_status::ready) {
    log->error("ICE gathering did not complete within 30 s");
    return shut_down(1);
  }
  const auto description = on_executor(executor, [&] { return connection->local_description(); });
  if (!description) {
    log->error("no local description");
    return shut_down(1);
  }
  std::cout << encode_description(*description) << '\n' << std::flush;

  if (!remote) {
    std::string line;
    if (!std::getline(std::cin, line)) {
      log->error("no answer on standard input");
      return shut_down(1);
    }
    auto answer = decode_description(line);
    if (!answer) {
      log->error("cannot read the answer: {}", answer.error().text());
      return shut_down(1);
    }
    auto applied = on_executor(executor, [&] { return connection->set_remote_description(*answer); });
    if (!applied) {
      log->error("{}", applied.error().text());
      return shut_down(1);
    }
  }

  if (!options.echo) {
    udp_thread = std::thread([&] {
      pthread_setname_np(pthread_self(), "op-udp-in");
      bridge->run_udp_in(stop_udp);
    });
  }

  // Connected in time, or give up.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (finished.wait_for(100ms) != std::future_status::ready) {
    const bool connected = on_executor(executor, [&] {
      return connection->connection_state() == rtc::RTCPeerConnectionState::Connected ||
             connection->connection_state() == rtc::RTCPeerConnectionState::Disconnected;
    });
    if (connected) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log->error("not connected within {} s", options.timeout.count());
      return shut_down(1);
    }
  }
  return shut_down(finished.get());
}

}  // namespace

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "offer_peer");
  const auto options = parse_options(argc, argv);
  if (!options) {
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  return run(*options);
}
