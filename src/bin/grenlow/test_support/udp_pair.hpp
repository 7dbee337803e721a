// For tests: two UDP sockets on 127.0.0.1 connected to each other: `tool`
// plays the tool's connected local socket, `peer` the local service.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.hpp"

namespace grenlow::test {

inline base::UniqueFd bound_udp_socket() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  return fd;
}

inline sockaddr_in local_address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

inline void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

struct UdpPair {
  base::UniqueFd tool;
  base::UniqueFd peer;

  // `tool_timeout` is the tool socket's receive time-out.
  static UdpPair make(std::chrono::milliseconds tool_timeout = std::chrono::milliseconds(1000)) {
    UdpPair pair{bound_udp_socket(), bound_udp_socket()};
    const auto tool_address = local_address(pair.tool.get());
    const auto peer_address = local_address(pair.peer.get());
    (void)::connect(pair.tool.get(), reinterpret_cast<const sockaddr*>(&peer_address), sizeof(peer_address));
    (void)::connect(pair.peer.get(), reinterpret_cast<const sockaddr*>(&tool_address), sizeof(tool_address));
    set_receive_timeout(pair.tool.get(), tool_timeout);
    return pair;
  }

  void peer_send(std::span<const std::byte> datagram) const {
    (void)::send(peer.get(), datagram.data(), datagram.size(), 0);
  }

  // One datagram at the peer, or nothing within `timeout`.
  [[nodiscard]] std::optional<std::vector<std::byte>> peer_receive(std::chrono::milliseconds timeout) const {
    pollfd p{.fd = peer.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    std::vector<std::byte> buffer(65536);
    const auto n = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
};

inline std::vector<std::byte> bytes_of(std::size_t size, unsigned seed = 1) {
  std::vector<std::byte> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  }
  return data;
}

}  // namespace grenlow::test
