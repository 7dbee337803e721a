// HOST:PORT addresses of the command line.
#include "udp_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace grenlow_offer {
namespace {

TEST(Ipv4Address, ReadsAndWritesHostAndPort) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"localhost:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_ipv4_address(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(ipv4_address_text(*address), c.written);
  }
}

TEST(Ipv4Address, RefusesWhatIsNotAnIpv4HostAndPort) {
  const std::string cases[] = {
      "127.0.0.1", "127.0.0.1:",       "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:5x",
      ":5000",     "example.org:5000", "::1:5000",        "1.2.3:5000",   std::string("127.0.0.1\0junk:5000", 19),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv4_address(text));
  }
}

}  // namespace
}  // namespace grenlow_offer
