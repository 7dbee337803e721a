// The run of grenlow-offer. Threads: the main thread (signaling on the
// console, then waiting), "op-executor" (the stack and the channel events),
// "op-udp-in" (UDP receive and channel sends).
#include "session.hpp"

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
#include <csignal>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/errno_text.hpp"
#include "base/socket_buffers.hpp"
#include "bridge.hpp"
#include "flows.hpp"
#include "lib/description_text.hpp"
#include "relay_signaling.hpp"
#include "rtc/log_target.hpp"
#include "udp_address.hpp"

namespace grenlow_offer {
namespace {

// Buffers of the bridged UDP socket.
constexpr int kBridgeSocketBufferSize = 4 * 1024 * 1024;

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kGatheringTimeout = 30s;
constexpr auto kStatePoll = 100ms;

// Runs task on the executor and waits for its result.
template <class Task>
auto on_executor(net::io_context& executor, Task task) -> decltype(task()) {
  std::promise<decltype(task())> done;
  auto result = done.get_future();
  net::post(executor, [&] { done.set_value(task()); });
  return result.get();
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view name, const std::shared_ptr<spdlog::sinks::sink>& sink,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
  logger->set_level(level);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%SZ %-5l %n] %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

rtc::RTCConfiguration configuration_of(const Options& options) {
  rtc::RTCConfiguration configuration;
  configuration.listen_addresses.clear();
  for (std::string_view rest = options.ice_listen; !rest.empty();) {
    const auto comma = rest.find(',');
    configuration.listen_addresses.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!options.stun.empty()) configuration.ice_servers.push_back({options.stun, "", ""});
  if (!options.turn.empty()) configuration.ice_servers.push_back({options.turn, options.username, options.credential});
  return configuration;
}

}  // namespace

base::Result<rtc::RTCSessionDescription> read_description_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  osprel::JsonPair pair;
  if (!line.empty() && line.front() == '{') {
    auto json = osprel::read_json_pair(line, osprel::kDescriptionFields);
    if (!json) return base::fail("the description is not valid JSON", json.error());
    pair = std::move(*json);
  } else {
    auto text = osprel::decode_description_text(line);
    if (!text) {
      return base::fail(text.error().layer == osprel::DescriptionTextLayer::Base64
                            ? "the description text is not base64 of UTF-8"
                            : "the description is not valid JSON",
                        text.error().cause);
    }
    pair = std::move(*text);
  }
  const auto type = rtc::parse_sdp_type(pair.first);
  if (type != rtc::RTCSdpType::Offer && type != rtc::RTCSdpType::Answer) {
    return base::fail("unexpected description type \"" + pair.first + "\"");
  }
  return rtc::RTCSessionDescription{*type, std::move(pair.second)};
}

int run_session(const Options& options) {
  const auto level = spdlog::level::from_str(options.log_level);
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  make_logger(rtc::kLogTarget, sink, level);
  auto log = make_logger(kProgram, sink, level);

  std::optional<RelaySettings> relay;
  if (!options.relay.empty()) {
    auto psk = load_psk(options.psk_file);
    if (!psk) {
      log->error("{}", psk.error().text());
      return 2;
    }
    relay = RelaySettings{options.relay, std::move(*psk), options.tolerance_seconds};
  }
  if (options.per_flow) return run_flows(options, *relay);

  const auto local = parse_ipv4_address(options.listen);
  if (!local) {
    log->error("invalid --listen address \"{}\" (HOST:PORT, IPv4)", options.listen);
    return 2;
  }
  std::optional<sockaddr_in> send_to;
  if (!options.send_to.empty()) {
    send_to = parse_ipv4_address(options.send_to);
    if (!send_to) {
      log->error("invalid --send-to address \"{}\" (HOST:PORT, IPv4)", options.send_to);
      return 2;
    }
  }
  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0) {
    log->error("cannot bind UDP {}: {}", options.listen, base::errno_text(errno));
    return 1;
  }
  const timeval receive_timeout{0, 200000};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
  base::request_socket_buffers(socket.get(), kBridgeSocketBufferSize);
  sockaddr_in bound{};
  socklen_t bound_length = sizeof(bound);
  (void)::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  if (options.echo) {
    log->info("echoing every message on its channel");
  } else {
    log->info("bridging UDP {}", ipv4_address_text(bound));
  }

  std::optional<rtc::RTCSessionDescription> remote;
  if (options.answer) {
    std::string line;
    if (!std::getline(std::cin, line)) {
      log->error("no offer on standard input");
      return 1;
    }
    auto offer = read_description_line(line);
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
    if (!error) bridge->finish(0, "stopped by a signal");
  });

  std::shared_ptr<rtc::RTCPeerConnection> connection;
  std::atomic<bool> stop_udp{false};
  std::thread udp_thread;
  auto shut_down = [&](int status) {
    stop_udp.store(true);
    if (udp_thread.joinable()) udp_thread.join();
    on_executor(executor, [&] {
      // Ending anyway: a late SIGINT or SIGTERM must not cut the close short.
      // Clearing the set restores the default actions, so ignore them after
      // (shutting down is bounded).
      boost::system::error_code ignored;
      signals.clear(ignored);
      (void)std::signal(SIGINT, SIG_IGN);
      (void)std::signal(SIGTERM, SIG_IGN);
      bridge->close_channels();
      if (connection) connection->close();
      connection.reset();
      return 0;
    });
    work.reset();
    executor.stop();
    executor_thread.join();
    const auto& counters = bridge->counters();
    log->info("datagrams in {}, sent {}, not sent {}; messages out to UDP {}, with no UDP peer yet {}",
              counters.datagrams_in.load(), counters.datagrams_in.load() - counters.send_failures.load(),
              counters.send_failures.load(), counters.messages_in.load(), counters.unroutable.load());
    return status;
  };

  auto setup = on_executor(executor, [&]() -> base::Status {
    auto created = rtc::RTCPeerConnection::create(executor, configuration_of(options), bridge);
    if (!created) return base::fail("cannot create the peer connection", created.error());
    connection = *created;
    rtc::DataChannelInit init;
    init.ordered = false;
    init.max_retransmits = 0;
    init.protocol = "raw";
    auto channel = connection->create_data_channel("data", init);
    if (!channel) return base::fail("cannot create the data channel", channel.error());
    bridge->watch(*channel, false);
    if (remote) {
      if (auto applied = connection->set_remote_description(*remote); !applied) return applied;
    }
    auto local_description = remote ? connection->create_answer() : connection->create_offer();
    if (!local_description) return tl::unexpected(local_description.error());
    return connection->set_local_description(*local_description);
  });
  if (!setup) {
    log->error("{}", setup.error().text());
    return shut_down(1);
  }

  if (gathered.wait_for(kGatheringTimeout) != std::future_status::ready) {
    log->error("ICE gathering did not complete within {} s", kGatheringTimeout.count());
    return shut_down(1);
  }
  const auto description = on_executor(executor, [&] { return connection->local_description(); });
  if (!description) {
    log->error("no local description");
    return shut_down(1);
  }
  auto text = osprel::encode_description_text(rtc::to_string(description->type), description->sdp);
  if (!text) {
    log->error("cannot write the local description: {}", text.error().text());
    return shut_down(1);
  }
  if (!relay) std::cout << *text << '\n' << std::flush;

  if (!remote) {
    std::string line;
    if (relay) {
      auto answer_text = exchange_through_relay(*text, *relay, options.timeout);
      if (!answer_text) {
        log->error("{}", answer_text.error().text());
        return shut_down(1);
      }
      log->info("answer received through the relay");
      line = std::move(*answer_text);
    } else if (!std::getline(std::cin, line)) {
      log->error("no answer on standard input");
      return shut_down(1);
    }
    auto answer = read_description_line(line);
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
  while (finished.wait_for(kStatePoll) != std::future_status::ready) {
    const bool connected = on_executor(executor, [&] {
      const auto state = connection->connection_state();
      return state == rtc::RTCPeerConnectionState::Connected || state == rtc::RTCPeerConnectionState::Disconnected;
    });
    if (connected) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log->error("not connected within {} s", options.timeout.count());
      return shut_down(1);
    }
  }
  return shut_down(finished.get());
}

}  // namespace grenlow_offer
