// udp_bench: the load generator and the UDP echo service of the benchmarks.
//
//   udp_bench echo --bind 127.0.0.1:0 [--seconds N]
//     Sends every datagram back to its sender. Prints "port N" once ready.
//   udp_bench load --target 127.0.0.1:PORT --size BYTES --rate PER_SECOND
//                  --seconds N [--drain SECONDS]
//     Sends datagrams at a steady rate from one socket and takes their echoes
//     on the same socket. Each datagram carries its sequence number and send
//     time; prints one JSON object: sent, received, loss, and the round-trip
//     times (p50, p90, p99, max) in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::optional<sockaddr_in> parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host(text.substr(0, colon));
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || port < 0 || port > 65535) {
    return std::nullopt;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

struct Options {
  std::string mode;
  std::string bind = "127.0.0.1:0";
  std::string target;
  std::size_t size = 1200;
  double rate = 1000;
  double seconds = 3;
  double drain = 1;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) {
    return std::nullopt;
  }
  Options options;
  options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--bind") {
      options.bind = value;
    } else if (key == "--target") {
      options.target = value;
    } else if (key == "--size") {
      options.size = std::strtoul(value, nullptr, 10);
    } else if (key == "--rate") {
      options.rate = std::strtod(value, nullptr);
    } else if (key == "--seconds") {
      options.seconds = std::strtod(value, nullptr);
    } else if (key == "--drain") {
      options.drain = std::strtod(value, nullptr);
    } else {
      return std::nullopt;
    }
  }
  if ((options.mode != "echo" && options.mode != "load") || options.size < 16 || options.size > 65000 ||
      options.rate <= 0 || options.seconds <= 0) {
    return std::nullopt;
  }
  return options;
}

void set_buffers(int fd) {
  const int size = 4 * 1024 * 1024;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

void set_receive_timeout(int fd, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int echo(const Options& options) {
  const auto bind_to = parse_address(options.bind);
  if (!bind_to) {
    std::fprintf(stderr, "udp_bench: bad --bind\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  set_buffers(fd);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*bind_to), sizeof(*bind_to)) != 0) {
    std::perror("udp_bench: bind");
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("port %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  set_receive_timeout(fd, 200);

  constexpr int kBatch = 64;
  std::vector<std::byte> buffers(kBatch * 65536);
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> vectors(kBatch);
  std::vector<sockaddr_in> peers(kBatch);
  const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers.data() + static_cast<std::ptrdiff_t>(i) * 65536, 65536};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const int n = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      continue;
    }
    for (int i = 0; i < n; ++i) {
      vectors[i].iov_len = messages[i].msg_len;
    }
    (void)sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
  }
  close(fd);
  return 0;
}

int load(const Options& options) {
  const auto target = parse_address(options.target);
  if (!target) {
    std::fprintf(stderr, "udp_bench: bad --target\n");
    return 2;
  }
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  set_buffers(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&*target), sizeof(*target)) != 0) {
    std::perror("udp_bench: socket");
    return 1;
  }
  set_receive_timeout(fd, 100);

  const auto total = static_cast<std::uint64_t>(options.rate * options.seconds);
  std::vector<std::uint8_t> seen(total, 0);
  std::vector<std::uint32_t> rtts_us;
  rtts_us.reserve(total);
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> send_errors{0};
  std::uint64_t duplicates = 0;
  std::uint64_t foreign = 0;

  std::thread receiver([&] {
    std::vector<std::byte> buffer(65536);
    std::uint64_t quiet_since = 0;
    while (true) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      const std::uint64_t now = now_ns();
      if (n < 0) {
        if (!sending.load()) {
          if (quiet_since == 0) {
            quiet_since = now;
          }
          if (now - quiet_since > static_cast<std::uint64_t>(options.drain * 1e9)) {
            return;
          }
        }
        continue;
      }
      quiet_since = 0;
      if (static_cast<std::size_t>(n) != options.size) {
        ++foreign;
        continue;
      }
      std::uint64_t seq = 0;
      std::uint64_t sent_at = 0;
      std::memcpy(&seq, buffer.data(), 8);
      std::memcpy(&sent_at, buffer.data() + 8, 8);
      if (seq >= total || sent_at > now) {
        ++foreign;
        continue;
      }
      if (seen[seq] != 0) {
        ++duplicates;
        continue;
      }
      seen[seq] = 1;
      rtts_us.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>((now - sent_at) / 1000, UINT32_MAX)));
    }
  });

  std::vector<std::byte> payload(options.size);
  for (std::size_t i = 16; i < payload.size(); ++i) {
    payload[i] = static_cast<std::byte>(i * 7);
  }
  const std::uint64_t start = now_ns();
  const double interval_ns = 1e9 / options.rate;
  std::uint64_t next = 0;
  while (next < total) {
    const std::uint64_t now = now_ns();
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>((now - start) / interval_ns) + 1);
    for (int burst = 0; next < due && burst < 32; ++burst, ++next) {
      const std::uint64_t stamp = now_ns();
      std::memcpy(payload.data(), &next, 8);
      std::memcpy(payload.data() + 8, &stamp, 8);
      if (send(fd, payload.data(), payload.size(), 0) < 0) {
        send_errors.fetch_add(1);
      }
    }
    if (next < due) {
      continue;  // behind schedule: no sleep
    }
    const auto wake = start + static_cast<std::uint64_t>(static_cast<double>(next) * interval_ns);
    timespec until{};
    until.tv_sec = static_cast<time_t>(wake / 1000000000);
    until.tv_nsec = static_cast<long>(wake % 1000000000);
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  }
  const double send_seconds = static_cast<double>(now_ns() - start) / 1e9;
  sending = false;
  receiver.join();
  close(fd);

  std::sort(rtts_us.begin(), rtts_us.end());
  auto percentile = [&](double p) -> std::uint32_t {
    if (rtts_us.empty()) {
      return 0;
    }
    const auto index = static_cast<std::size_t>(p * static_cast<double>(rtts_us.size() - 1) + 0.5);
    return rtts_us[std::min(index, rtts_us.size() - 1)];
  };
  const std::uint64_t received = rtts_us.size();
  std::printf(
      "{\"size\": %zu, \"rate\": %.1f, \"sent\": %llu, \"received\": %llu, \"loss\": %.6f, \"send_seconds\": %.3f, "
      "\"send_errors\": %llu, \"duplicates\": %llu, \"foreign\": %llu, \"rtt_us\": {\"p50\": %u, \"p90\": %u, "
      "\"p99\": %u, \"max\": %u}}\n",
      options.size, options.rate, static_cast<unsigned long long>(total), static_cast<unsigned long long>(received),
      total == 0 ? 0.0 : 1.0 - static_cast<double>(received) / static_cast<double>(total), send_seconds,
      static_cast<unsigned long long>(send_errors.load()), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(foreign), percentile(0.5), percentile(0.9), percentile(0.99),
      rtts_us.empty() ? 0 : rtts_us.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: udp_bench echo --bind HOST:PORT [--seconds N]\n"
                 "       udp_bench load --target HOST:PORT --size BYTES --rate PER_SECOND --seconds N "
                 "[--drain SECONDS]\n");
    return 2;
  }
  return options->mode == "echo" ? echo(*options) : load(*options);
}
