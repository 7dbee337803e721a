// Address prefixes, token buckets and lock-outs, with an injected clock.
#include "address_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;

PrefixKey v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned prefix = 32) {
  const std::array<unsigned char, 4> bytes{a, b, c, d};
  return prefix_key(bytes, prefix, 64);
}

PrefixKey v6(std::array<unsigned char, 16> bytes, unsigned prefix = 64) {
  return prefix_key(bytes, 32, prefix);
}

TEST(PrefixKey, AddressesCountByTheirPrefix) {
  struct Case {
    const char* name;
    PrefixKey a, b;
    bool same;
  };
  std::array<unsigned char, 16> one{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<unsigned char, 16> same_64 = one;
  same_64[15] = 0x99;
  same_64[8] = 0xff;
  std::array<unsigned char, 16> next_64 = one;
  next_64[7] = 2;
  std::array<unsigned char, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const std::vector<Case> cases{
      {"IPv4 /32: two hosts", v4(10, 0, 0, 1), v4(10, 0, 0, 2), false},
      {"IPv4 /24: one network", v4(10, 0, 0, 1, 24), v4(10, 0, 0, 200, 24), true},
      {"IPv4 /20 cuts a byte", v4(10, 0, 15, 1, 20), v4(10, 0, 0, 2, 20), true},
      {"IPv4 /20, the next network", v4(10, 0, 16, 1, 20), v4(10, 0, 0, 2, 20), false},
      {"IPv6 /64: one network", v6(one), v6(same_64), true},
      {"IPv6 /64: the next one", v6(one), v6(next_64), false},
      {"IPv6 /128", v6(one, 128), v6(same_64, 128), false},
      {"IPv4-mapped is IPv4", v6(mapped), v4(10, 0, 0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.same);
  }
}

class Table : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  AddressLimits limits{.connections_per_second = 10, .offers_per_second = 1, .auth_failures = 3, .auth_lockout = 60s};
  AddressTable table{limits, 4};
  PrefixKey a = v4(10, 0, 0, 1);
  PrefixKey b = v4(10, 0, 0, 2);
};

TEST_F(Table, BucketsHoldTwoSecondsAndRefill) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(table.take_connection(a, t0)) << i;
  EXPECT_FALSE(table.take_connection(a, t0));
  EXPECT_TRUE(table.take_connection(b, t0)) << "another address has its own bucket";
  EXPECT_FALSE(table.take_connection(a, t0 + 50ms));
  EXPECT_TRUE(table.take_connection(a, t0 + 100ms)) << "one token per tenth of a second";
  EXPECT_TRUE(table.take_offer(a, t0));
  EXPECT_TRUE(table.take_offer(a, t0));
  EXPECT_FALSE(table.take_offer(a, t0)) << "a burst of at least one, two seconds' worth";
}

TEST_F(Table, FailedAuthorizationsLockOutForTheWindow) {
  table.authorization_failed(a, t0);
  table.authorization_failed(a, t0 + 1s);
  EXPECT_FALSE(table.locked_out(a, t0 + 1s));
  table.authorization_failed(a, t0 + 2s);
  ASSERT_TRUE(table.locked_out(a, t0 + 2s));
  EXPECT_EQ(*table.locked_out(a, t0 + 2s), 60s);
  EXPECT_FALSE(table.locked_out(b, t0 + 2s));
  EXPECT_FALSE(table.locked_out(a, t0 + 62s));
  // Failures spread wider than the window never lock out.
  table.authorization_failed(b, t0);
  table.authorization_failed(b, t0 + 30s);
  table.authorization_failed(b, t0 + 61s);
  table.authorization_failed(b, t0 + 62s);
  EXPECT_FALSE(table.locked_out(b, t0 + 62s));
}

TEST_F(Table, BoundedAndLiveCountsAreNeverForgotten) {
  ++table.pending(a, t0);
  for (unsigned char i = 10; i < 40; ++i) (void)table.take_connection(v4(10, 0, 1, i), t0);
  EXPECT_LE(table.size(), 4u);
  EXPECT_EQ(table.pending(a, t0), 1u) << "a live count survives a full table";
  --table.pending(a, t0);
  table.sweep(t0 + 10s);
  EXPECT_EQ(table.size(), 0u) << "idle entries are swept";
}

}  // namespace
}  // namespace relay
