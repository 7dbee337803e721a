// The ICE server list: one STUN server, TURN servers with credentials, and
// the refusals that fail the whole list.
#include "ice/ice_servers.hpp"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

// Resolves without DNS: literals pass, "*.test" names map to 192.0.2.x.
base::Result<std::string> fake_resolve(const std::string& host) {
  if (host == "stun1.test") {
    return std::string("192.0.2.1");
  }
  if (host == "turn.test") {
    return std::string("192.0.2.3");
  }
  if (host == "gone.test") {
    return base::fail("could not resolve \"gone.test\"");
  }
  return resolve_host(host);
}

TEST(IceServers, UsesTheFirstStunServerAndEveryTurnServer) {
  const std::vector<RTCIceServer> servers = {
      {{"stun:gone.test", "stun:stun1.test:19302", "stun:192.0.2.2"}, "", ""},
      {{"turn:turn.test?transport=udp", "turn:turn.test:80?transport=tcp", "turns:turn.test"}, "user", "secret"},
  };
  auto got = resolve_ice_servers(servers, fake_resolve);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->stun);
  EXPECT_EQ(got->stun->address, "192.0.2.1");
  EXPECT_EQ(got->stun->port, 19302);
  ASSERT_EQ(got->turn.size(), 3U);
  EXPECT_EQ(got->turn[0].kind, IceServerKind::TurnUdp);
  EXPECT_EQ(got->turn[1].kind, IceServerKind::TurnTcp);
  EXPECT_EQ(got->turn[1].port, 80);
  EXPECT_EQ(got->turn[2].kind, IceServerKind::TurnTls);
  EXPECT_EQ(got->turn[2].port, 5349);
  for (const auto& turn : got->turn) {
    EXPECT_EQ(turn.address, "192.0.2.3");
    EXPECT_EQ(turn.username, "user");
    EXPECT_EQ(turn.credential, "secret");
  }
}

TEST(IceServers, AnEmptyListGivesNoServer) {
  auto got = resolve_ice_servers({}, fake_resolve);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->stun);
  EXPECT_TRUE(got->turn.empty());
}

TEST(IceServers, LeavesOutServersThatDoNotResolve) {
  auto got = resolve_ice_servers({{{"stun:gone.test", "turn:gone.test"}, "u", "c"}}, fake_resolve);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->stun);
  EXPECT_TRUE(got->turn.empty());
}

TEST(IceServers, TakesIpv6Servers) {
  auto got =
      resolve_ice_servers({{{"stun:[2001:db8::1]:3478", "turn:[2001:db8::3]?transport=udp"}, "u", "c"}}, fake_resolve);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->stun);
  EXPECT_EQ(got->stun->address, "2001:db8::1");
  ASSERT_EQ(got->turn.size(), 1U);
  EXPECT_EQ(got->turn[0].address, "2001:db8::3");
}

TEST(IceServers, ResolvesNamesToIpv4First) {
  auto got = resolve_host("localhost");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "127.0.0.1");
  auto literal = resolve_host("::1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "::1");
}

struct Refusal {
  const char* name;
  std::vector<RTCIceServer> servers;
  const char* error;
};

TEST(IceServers, RefusesTheWholeListForOneBadEntry) {
  const Refusal cases[] = {
      {"malformed URL", {{{"stun:stun1.test"}, "", ""}, {{"stun:"}, "", ""}}, "invalid ICE server URL \"stun:\""},
      {"TURN without user", {{{"turn:turn.test"}, "", "secret"}}, "needs a user name and a credential"},
      {"TURN without credential", {{{"turns:turn.test"}, "user", ""}}, "needs a user name and a credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_ice_servers(c.servers, fake_resolve);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace rtc::ice
