// X-Forwarded-For through trusted proxies, and the networks naming them.
#include "forwarded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

std::vector<Network> networks(std::initializer_list<const char*> texts) {
  std::vector<Network> out;
  for (const char* text : texts) {
    auto network = parse_network(text);
    EXPECT_TRUE(network) << text;
    if (network) out.push_back(*network);
  }
  return out;
}

std::string shown(const std::optional<AddressBytes>& address) {
  if (!address) return "none";
  std::string out;
  for (std::size_t i = 0; i < address->size; ++i) out += std::to_string(address->bytes[i]) + ".";
  return out;
}

TEST(Forwarded, TheRightmostAddressThatIsNoTrustedProxy) {
  const auto trusted = networks({"10.0.0.0/8", "::1"});
  struct Case {
    const char* header;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7."},
      {"198.51.100.1, 203.0.113.7", "203.0.113.7."},  // the left entry is the client's own claim
      {"203.0.113.7, 10.1.2.3", "203.0.113.7."},      // through a second trusted proxy
      {" 203.0.113.7 ,10.1.2.3,  ::1 ", "203.0.113.7."},
      {"10.1.2.3", "none"},  // only proxies
      {"", "none"},
      {"203.0.113.7, not-an-address", "none"},
      {"not-an-address, 203.0.113.7", "203.0.113.7."},  // what lies left of the client is not read
      {"203.0.113.7:443", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(shown(forwarded_client(c.header, trusted)), c.client);
  }
}

TEST(Forwarded, Networks) {
  const auto trusted = networks({"192.168.4.0/22", "2001:db8::/32"});
  const std::array<unsigned char, 4> inside{192, 168, 7, 255};
  const std::array<unsigned char, 4> outside{192, 168, 8, 0};
  EXPECT_TRUE(in_networks(inside, trusted));
  EXPECT_FALSE(in_networks(outside, trusted));
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "example.org"}) {
    EXPECT_FALSE(parse_network(bad)) << bad;
  }
}

}  // namespace
}  // namespace relay
