// open_local_socket: the refusals by Type, the fatal texts, the bound and
// connected socket with its receive time-out, and the destination's
// resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "local_socket.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/udp_pair.hpp"

namespace grenlow {
namespace {

osprel::ConnectionConfig config_of(std::string type, std::optional<std::string> address,
                                   std::optional<std::string> port) {
  osprel::ConnectionConfig config;
  config.Type = std::move(type);
  config.WebRTCMode = "Accept";
  config.Address = std::move(address);
  config.Port = std::move(port);
  return config;
}

TEST(OpenLocalSocket, RefusedTypesWriteTheirTextAndEndTheRunQuietly) {
  struct Case {
    std::string type;
    std::optional<std::string> port;
    std::string out;
  };
  const Case cases[] = {
      {"TCP", "9", "Feature available but not enabled: TCP.\n"},
      {"TCP", std::nullopt, "Feature available but not enabled: TCP.\n"},  // Port is not looked at
      {"udp", "9", "Unsupported type: udp\n"},
      {"Udp", "70000", "Unsupported type: Udp\n"},
      {"", "9", "Unsupported type: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::CapturedLog log;
    std::ostringstream out;
    auto socket = open_local_socket(config_of(c.type, "127.0.0.1", c.port), out);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(*socket);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(OpenLocalSocket, UdsIsFatalAfterItsInfoLine) {
  test::CapturedLog log;
  std::ostringstream out;
  auto socket = open_local_socket(config_of("UDS", "/tmp/x", std::nullopt), out);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().text(), "UDS requested, WRONG TOOL!");
  EXPECT_EQ(log.records(), std::vector<std::string>{"info Unix Domain Socket requested."});
  EXPECT_EQ(out.str(), "");
}

TEST(OpenLocalSocket, FatalTextsOfTheUdpPath) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> port;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "Connecting port not specified"},
      {"127.0.0.1", "70000", "UDP connect error: connect() to 127.0.0.1:70000: invalid port value"},
      {"127.0.0.1", "", "UDP connect error: connect() to 127.0.0.1:: invalid port value"},
      {"127.0.0.1", "-1", "UDP connect error: connect() to 127.0.0.1:-1: invalid port value"},
      {"127.0.0.1", "+80", "UDP connect error: connect() to 127.0.0.1:+80: invalid port value"},
      {"127.0.0.1", "8o", "UDP connect error: connect() to 127.0.0.1:8o: invalid port value"},
      {"localhost", "99999999999999999999",
       "UDP connect error: connect() to localhost:99999999999999999999: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    auto socket = open_local_socket(config_of("UDP", c.address, c.port), out);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().text(), c.text);
  }
}

TEST(OpenLocalSocket, DestinationsThatCannotBeConnectedCarryTheLastError) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "UDP connect error: connect() to :9: "},  // nothing to look up
      // A link-local IPv6 address without its interface cannot be connected.
      {"fe80::1", "UDP connect error: connect() to fe80::1:9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::ostringstream out;
    auto socket = open_local_socket(config_of("UDP", c.address, "9"), out);
    ASSERT_FALSE(socket);
    EXPECT_TRUE(socket.error().text().starts_with(c.prefix)) << socket.error().text();
    EXPECT_GT(socket.error().text().size(), c.prefix.size()) << "the cause follows";
  }
}

TEST(OpenLocalSocket, UdpSocketIsBoundOnAnEphemeralPortConnectedAndHasTheOneSecondTimeout) {
  test::CapturedLog log;
  auto peer = test::bound_udp_socket();
  const auto peer_address = test::local_address(peer.get());
  const auto port = std::to_string(ntohs(peer_address.sin_port));
  std::ostringstream out;
  auto socket = open_local_socket(config_of("UDP", "127.0.0.1", port), out);
  ASSERT_TRUE(socket) << socket.error().text();
  ASSERT_TRUE(*socket);
  const int fd = (*socket)->get();

  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "info UDP socket requested",
                               "info Connecting to UDP to address 127.0.0.1 port " + port,
                               "info Connected UDP on address 127.0.0.1 port " + port,
                           }));

  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_family, AF_INET);
  EXPECT_NE(local.sin_port, 0);

  sockaddr_in remote{};
  length = sizeof(remote);
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length), 0);
  EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(remote.sin_port, peer_address.sin_port);

  timeval timeout{};
  length = sizeof(timeout);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 1);
  EXPECT_EQ(timeout.tv_usec, 0);

  // The buffers are as large as the kernel allows, up to 4 MiB (it reports
  // twice what it granted).
  for (const auto& [option, limit_file] :
       {std::pair{SO_RCVBUF, "/proc/sys/net/core/rmem_max"}, std::pair{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}}) {
    long limit = 0;
    std::ifstream(limit_file) >> limit;
    int granted = 0;
    length = sizeof(granted);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &granted, &length), 0);
    EXPECT_GE(granted, 2 * std::min<long>(limit, kLocalSocketBufferSize)) << limit_file;
  }

  // Datagrams go to the peer and only the peer's come back.
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  char buffer[16] = {};
  EXPECT_EQ(::recv(peer.get(), buffer, sizeof(buffer), 0), 4);
}

TEST(OpenLocalSocket, LocalhostConnectsOnAnIpv4Address) {
  std::ostringstream out;
  auto socket = open_local_socket(config_of("UDP", "localhost", "9"), out);
  ASSERT_TRUE(socket) << socket.error().text();
  ASSERT_TRUE(*socket);
  sockaddr_in remote{};
  socklen_t length = sizeof(remote);
  ASSERT_EQ(::getpeername((*socket)->get(), reinterpret_cast<sockaddr*>(&remote), &length), 0);
  EXPECT_EQ(remote.sin_family, AF_INET);
  EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(remote.sin_port), 9);
}

// An IPv6 service gets the one socket in its family; a name with an IPv4
// address keeps connecting on IPv4 (the test above).
TEST(OpenLocalSocket, AnIpv6ServiceConnectsOnAnIpv6Socket) {
  for (const char* address : {"::1", "[::1]"}) {
    SCOPED_TRACE(address);
    std::ostringstream out;
    auto socket = open_local_socket(config_of("UDP", address, "9"), out);
    ASSERT_TRUE(socket) << socket.error().text();
    ASSERT_TRUE(*socket);
    sockaddr_in6 remote{};
    socklen_t length = sizeof(remote);
    ASSERT_EQ(::getpeername((*socket)->get(), reinterpret_cast<sockaddr*>(&remote), &length), 0);
    EXPECT_EQ(remote.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&remote.sin6_addr));
    EXPECT_EQ(ntohs(remote.sin6_port), 9);
    sockaddr_in6 local{};
    length = sizeof(local);
    ASSERT_EQ(::getsockname((*socket)->get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_NE(local.sin6_port, 0);
    timeval timeout{};
    length = sizeof(timeout);
    ASSERT_EQ(::getsockopt((*socket)->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
  }
}

TEST(OpenLocalSocket, NothingListeningStillOpens) {
  auto gone = test::bound_udp_socket();
  const auto port = std::to_string(ntohs(test::local_address(gone.get()).sin_port));
  gone.reset();
  std::ostringstream out;
  auto socket = open_local_socket(config_of("UDP", "127.0.0.1", port), out);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(*socket);
}

TEST(ResolveDestination, NumericAndLookedUpForms) {
  struct Case {
    std::string text;
    std::optional<int> family;  // of the first entry; nullopt: an error
    std::string error;
  };
  const Case cases[] = {
      {"10.1.2.3:5", AF_INET, ""},
      {"[fe80::1]:5", AF_INET6, ""},
      {"127.0.0.1:65535", AF_INET, ""},
      {"127.0.0.1:0", AF_INET, ""},
      {"127.0.0.1:65536", std::nullopt, "invalid port value"},
      {"localhost:", std::nullopt, "invalid port value"},
      {"localhost:x", std::nullopt, "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = resolve_destination(c.text);
    if (!c.family) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().text();
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ(resolved->front().storage.ss_family, *c.family);
  }
}

}  // namespace
}  // namespace grenlow
