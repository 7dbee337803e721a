// STUN and TURN URLs: the accepted forms and the refusals.
#include "ice/ice_server_url.hpp"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

struct Accepted {
  const char* url;
  IceServerUrl expected;
};

TEST(IceServerUrl, ParsesTheW3cForms) {
  const Accepted cases[] = {
      {"stun:stun.example.org", {IceServerKind::Stun, "stun.example.org", 3478}},
      {"stun:192.0.2.1:19302", {IceServerKind::Stun, "192.0.2.1", 19302}},
      {"STUN:Stun.Example.org:1", {IceServerKind::Stun, "Stun.Example.org", 1}},
      {"stun:[2001:db8::1]:3479", {IceServerKind::Stun, "2001:db8::1", 3479}},
      {"stun:[::1]", {IceServerKind::Stun, "::1", 3478}},
      {"turn:turn.example.org", {IceServerKind::TurnUdp, "turn.example.org", 3478}},
      {"turn:turn.example.org?transport=udp", {IceServerKind::TurnUdp, "turn.example.org", 3478}},
      {"turn:192.0.2.1:80?transport=tcp", {IceServerKind::TurnTcp, "192.0.2.1", 80}},
      {"turn:192.0.2.1:80?transport=TCP", {IceServerKind::TurnTcp, "192.0.2.1", 80}},
      {"turns:turn.example.org", {IceServerKind::TurnTls, "turn.example.org", 5349}},
      {"turns:turn.example.org:443?transport=tcp", {IceServerKind::TurnTls, "turn.example.org", 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_ice_server_url(c.url);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
}

struct Refused {
  const char* url;
  const char* why;
};

TEST(IceServerUrl, RefusesWhatTheStackCannotUse) {
  const Refused cases[] = {
      {"", "no scheme"},
      {"stun.example.org", "no scheme"},
      {"http://example.org", "unknown scheme \"http\""},
      {"stuns:stun.example.org", "STUN over TLS is not supported"},
      {"stun://stun.example.org", "no \"//\""},
      {"stun:", "no host"},
      {"stun::3478", "no host"},
      {"stun:host:", "empty port"},
      {"stun:host:0", "invalid port"},
      {"stun:host:65536", "invalid port"},
      {"stun:host:12a", "invalid port"},
      {"stun:host name", "malformed host"},
      {"stun:user@host", "malformed host"},
      {"stun:[::1", "unterminated IPv6 address"},
      {"stun:[::1]x", "malformed host"},
      {"stun:[zz]", "malformed IPv6 address"},
      {"stun:host?transport=udp", "a STUN URL takes no query"},
      {"turn:host?transport=sctp", "unknown transport \"sctp\""},
      {"turn:host?foo=bar", "the only query"},
      {"turns:host?transport=udp", "TURN over DTLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_ice_server_url(c.url);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.why), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find(std::string("\"") + c.url + "\""), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace rtc::ice
