// Listen addresses to gathering addresses. Interfaces are given as a table;
// their addresses are loopback ones, so the bind check works on any host.
#include "ice/local_addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace rtc::ice {
namespace {

const std::vector<InterfaceAddress> kInterfaces = {
    {"lo", "127.0.0.1", true},
    {"eth0", "127.0.0.2", false},
    {"veth1", "127.0.0.3", false},
};

struct Case {
  const char* name;
  std::vector<std::string> listen;
  std::vector<InterfaceAddress> interfaces;
  std::vector<std::string> addresses;
  std::uint16_t port;
  bool fallback;
};

TEST(LocalAddresses, ResolvesListenAddresses) {
  const Case cases[] = {
      {"wildcard takes every non-loopback interface", {"0.0.0.0:0"}, kInterfaces, {"127.0.0.2", "127.0.0.3"}, 0, false},
      {"wildcard falls back to loopback", {"0.0.0.0:0"}, {{"lo", "127.0.0.1", true}}, {"127.0.0.1"}, 0, true},
      {"explicit loopback", {"127.0.0.1:0"}, kInterfaces, {"127.0.0.1"}, 0, false},
      {"a name", {"localhost:0"}, kInterfaces, {"127.0.0.1"}, 0, false},
      {"duplicates dropped", {"0.0.0.0:0", "127.0.0.2:0"}, kInterfaces, {"127.0.0.2", "127.0.0.3"}, 0, false},
      {"explicit and wildcard",
       {"127.0.0.9:0", "0.0.0.0:0"},
       kInterfaces,
       {"127.0.0.9", "127.0.0.2", "127.0.0.3"},
       0,
       false},
      // ::1 stands in for a global address on eth0: it can be bound anywhere.
      {"IPv6 wildcard takes global addresses, not link-local ones",
       {"[::]:0"},
       {{"lo", "::1", true}, {"eth0", "::1", false}, {"eth0", "fe80::1%eth0", false}, {"eth0", "127.0.0.2", false}},
       {"::1"},
       0,
       false},
      {"an IPv6-only host does not fall back to IPv4 loopback",
       {"0.0.0.0:0", "[::]:0"},
       {{"lo", "127.0.0.1", true}, {"lo", "::1", true}, {"eth0", "::1", false}},
       {"::1"},
       0,
       false},
      {"both wildcards fall back to both loopbacks",
       {"0.0.0.0:0", "[::]:0"},
       {{"lo", "127.0.0.1", true}, {"lo", "::1", true}},
       {"127.0.0.1", "::1"},
       0,
       true},
      {"IPv4 wildcard leaves IPv6 out",
       {"0.0.0.0:0"},
       {{"eth0", "::1", false}, {"eth0", "127.0.0.2", false}},
       {"127.0.0.2"},
       0,
       false},
      {"explicit IPv6", {"[::1]:0"}, kInterfaces, {"::1"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_local_addresses(c.listen, c.interfaces);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->addresses, c.addresses);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->loopback_fallback, c.fallback);
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> listen;
  std::vector<InterfaceAddress> interfaces;
  const char* error;
};

TEST(LocalAddresses, RefusesWhatCannotBeUsed) {
  const Refusal cases[] = {
      {"nothing", {}, kInterfaces, "no listen address"},
      {"bare IPv6", {"::1:0"}, kInterfaces, "written in brackets"},
      {"IPv4 in brackets", {"[127.0.0.1]:0"}, kInterfaces, "not an IPv6 address in brackets"},
      {"unclosed bracket", {"[::1:0"}, kInterfaces, "expected [IPV6]:PORT"},
      {"no IPv6 interface", {"[::]:0"}, {}, "no up IPv4 or IPv6 interface"},
      {"foreign IPv6 address", {"[2001:db8::77]:0"}, kInterfaces, "cannot bind UDP to [2001:db8::77]:0"},
      // The zone stays with the address (lo has no link-local address).
      {"link-local keeps its zone", {"[fe80::1%lo]:0"}, kInterfaces, "cannot bind UDP to [fe80::1%lo]:0"},
      {"no port", {"127.0.0.1"}, kInterfaces, "expected HOST:PORT"},
      {"empty port", {"127.0.0.1:"}, kInterfaces, "invalid port"},
      {"port too big", {"127.0.0.1:65536"}, kInterfaces, "invalid port"},
      {"no host", {":0"}, kInterfaces, "no host"},
      {"different ports", {"127.0.0.1:4000", "127.0.0.2:4001"}, kInterfaces, "different ports"},
      {"no interface", {"0.0.0.0:0"}, {}, "no up IPv4 interface"},
      {"foreign address", {"203.0.113.77:0"}, kInterfaces, "cannot bind UDP to 203.0.113.77:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_local_addresses(c.listen, c.interfaces);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
  }
}

TEST(LocalAddresses, RefusesAPortInUse) {
  base::UniqueFd taken(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(taken.valid());
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  socklen_t length = sizeof(where);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&where), &length), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));

  auto got = resolve_local_addresses({listen}, kInterfaces);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("Address already in use"), std::string::npos) << got.error().text();
}

TEST(LocalAddresses, ListsTheLoopbackInterface) {
  auto got = list_interface_addresses();
  ASSERT_TRUE(got) << got.error().text();
  bool loopback = false;
  for (const auto& item : *got) {
    loopback = loopback || (item.loopback && item.address == "127.0.0.1");
  }
  EXPECT_TRUE(loopback);
}

TEST(LocalAddresses, TellsFamiliesAndScopes) {
  EXPECT_EQ(ip_version("192.0.2.1"), 4);
  EXPECT_EQ(ip_version("2001:db8::1"), 6);
  EXPECT_EQ(ip_version("fe80::1%eth0"), 6);
  EXPECT_EQ(ip_version("192.0.2.1%eth0"), 0);
  EXPECT_EQ(ip_version("host.local"), 0);
  EXPECT_TRUE(is_ipv6_link_local("fe80::1%eth0"));
  EXPECT_TRUE(is_ipv6_link_local("fe80::1"));
  EXPECT_FALSE(is_ipv6_link_local("fd00::1"));
  EXPECT_FALSE(is_ipv6_link_local("169.254.0.1"));
}

// A link that is up while its carrier is not (yet) reported: a veth whose
// peer is down. Made in a network namespace of a thread of its own, which
// ends with the thread; needs root and iproute2.
TEST(LocalAddresses, ListsAnUpInterfaceWithoutCarrier) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a network namespace";
  }
  std::string skip;
  base::Result<std::vector<InterfaceAddress>> got = base::fail("not run");
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "unshare(CLONE_NEWNET) refused";
      return;
    }
    // system() forks from this thread, so the commands run in its namespace.
    if (std::system("ip link add gl-up type veth peer name gl-down && ip addr add 10.93.0.1/24 dev gl-up && "
                    "ip link set gl-up up") != 0) {
      skip = "ip could not make the veth pair";
      return;
    }
    got = list_interface_addresses();
  }).join();
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  ASSERT_TRUE(got) << got.error().text();
  bool listed = false;
  for (const auto& item : *got) {
    listed = listed || (item.interface == "gl-up" && item.address == "10.93.0.1" && !item.loopback);
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace rtc::ice
