// PublishEndpoint URLs taken apart for the connection and its handshake.
#include "signaling/ws_endpoint.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace grenlow {
namespace {

struct EndpointCase {
  const char* name;
  const char* url;
  WsEndpoint expected;
  const char* error = nullptr;  // whole error text when the URL is refused

  friend void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }
};

const EndpointCase kCases[] = {
    {"PlainDefaultPort",
     "ws://relay.example/signal",
     {false, "relay.example", false, "80", "relay.example", "/signal"}},
    {"TlsDefaultPort", "wss://relay.example", {true, "relay.example", false, "443", "relay.example", "/"}},
    {"ExplicitPort", "ws://127.0.0.1:8765/a/b", {false, "127.0.0.1", true, "8765", "127.0.0.1:8765", "/a/b"}},
    {"ExplicitDefaultPortKept", "wss://h:443/", {true, "h", false, "443", "h:443", "/"}},
    {"Ipv6Literal", "wss://[::1]:9443/x", {true, "::1", true, "9443", "[::1]:9443", "/x"}},
    {"QueryKeptFragmentDropped", "ws://h/p?room=1&k=%20#frag", {false, "h", false, "80", "h", "/p?room=1&k=%20"}},
    {"QueryWithoutPath", "ws://h?room=1", {false, "h", false, "80", "h", "/?room=1"}},
    {"EmptyPortIsDefault", "ws://h:/p", {false, "h", false, "80", "h", "/p"}},
    {"PercentEncodedHost", "ws://ex%61mple.com/", {false, "example.com", false, "80", "ex%61mple.com", "/"}},
    {"UpperCaseScheme", "WSS://h/", {true, "h", false, "443", "h", "/"}},
    {"HttpScheme", "http://h/", {}, "Invalid WS(S) endpoint URL: the scheme must be ws or wss"},
    {"PortTooLarge", "ws://h:65536/", {}, "Invalid WS(S) endpoint URL: the port must be a number from 1 to 65535"},
    {"PortZero", "ws://h:0/", {}, "Invalid WS(S) endpoint URL: the port must be a number from 1 to 65535"},
    {"UserInfo", "ws://user:pw@h/", {}, "Invalid WS(S) endpoint URL: user information in the URL is not supported"},
    {"NoAuthority", "ws:/path", {}, "Invalid WS(S) endpoint URL: the URL names no usable host"},
    {"EmptyHost", "ws://:80/", {}, "Invalid WS(S) endpoint URL: the URL names no host"},
    {"EncodedNulInHost",
     "ws://evil%00.example/",
     {},
     "Invalid WS(S) endpoint URL: the host name holds a control character"},
    {"IpFuture", "ws://[v1.x]/", {}, "Invalid WS(S) endpoint URL: the URL names no usable host"},
};

class WsEndpointParse : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(WsEndpointParse, Parts) {
  const EndpointCase& c = GetParam();
  const auto endpoint = parse_ws_endpoint(c.url);
  if (c.error != nullptr) {
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();
  EXPECT_EQ(endpoint->tls, c.expected.tls);
  EXPECT_EQ(endpoint->host, c.expected.host);
  EXPECT_EQ(endpoint->host_is_address, c.expected.host_is_address);
  EXPECT_EQ(endpoint->port, c.expected.port);
  EXPECT_EQ(endpoint->host_header, c.expected.host_header);
  EXPECT_EQ(endpoint->target, c.expected.target);
}

INSTANTIATE_TEST_SUITE_P(Cases, WsEndpointParse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Text that is not a URI at all carries the parser's own description.
TEST(WsEndpointParseText, NotAUrlCarriesParserDescription) {
  for (const char* text : {"", "relay.example:8080", "ws://h/ spaces", " ws://h/"}) {
    SCOPED_TRACE(text);
    const auto endpoint = parse_ws_endpoint(text);
    ASSERT_FALSE(endpoint.has_value());
    const std::string& error = endpoint.error().text();
    EXPECT_EQ(error.rfind("Invalid WS(S) endpoint URL: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Invalid WS(S) endpoint URL: ").size());
  }
}

}  // namespace
}  // namespace grenlow
