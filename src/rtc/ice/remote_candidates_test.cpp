// The peer's candidates against this host's address families: which are
// paired, and the reason given when none can be.
#include "ice/remote_candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::ice {
namespace {

// The component keeps its default, which has to be 1: the selection drops any other component
// before it looks at the family.
sdp::Candidate host(std::string address) {
  sdp::Candidate candidate;
  candidate.foundation = "1";
  candidate.priority = 2130706431;
  candidate.address = std::move(address);
  candidate.port = 5000;
  return candidate;
}

// Entries of link_local need their zone, as in "fe80::1%eth0"; a single one without it leaves no
// zone to pair through.
LocalAddresses local(std::vector<std::string> addresses, std::vector<std::string> link_local = {}) {
  LocalAddresses result;
  result.addresses = std::move(addresses);
  result.link_local = std::move(link_local);
  return result;
}

// The remote addresses become candidates through host(), and usable is compared in order, so it
// lists the survivors in the order they were offered.
struct Case {
  const char* name;
  LocalAddresses local;
  std::vector<std::string> remote;
  std::vector<std::string> usable;
  bool gather_link_local;
  const char* reason;  // "" when some pair can form
};

TEST(RemoteCandidates, PairsByFamilyAndSaysWhyNot) {
  const Case cases[] = {
      {"dual-stack both ends",
       local({"10.0.0.1", "fd00::1"}),
       {"10.0.0.2", "fd00::2"},
       {"10.0.0.2", "fd00::2"},
       false,
       ""},
      {"IPv6 offer, dual-stack host", local({"10.0.0.1", "fd00::1"}), {"2001:db8::2"}, {"2001:db8::2"}, false, ""},
      {"IPv6 offer, IPv4-only host",
       local({"10.0.0.1"}),
       {"fd00::2", "2001:db8::2"},
       {},
       false,
       "the offer has IPv6 candidates only and this host has no IPv6 address"},
      {"IPv4 offer, IPv6-only host",
       local({"fd00::1"}),
       {"10.0.0.2"},
       {},
       false,
       "the offer has IPv4 candidates only and this host has no IPv4 address"},
      {"link-local offer paired through the one interface",
       local({"fd00::1"}, {"fe80::1%eth0"}),
       {"fe80::2"},
       {"fe80::2%eth0"},
       true,
       ""},
      {"link-local offer, link-local on two interfaces",
       local({"10.0.0.1"}, {"fe80::1%eth0", "fe80::1%eth1"}),
       {"fe80::2"},
       {},
       false,
       "the offer has link-local IPv6 candidates only and this host has no link-local address on a single "
       "interface"},
      {"global and link-local both paired",
       local({"fd00::1"}, {"fe80::1%eth0"}),
       {"fd00::2", "fe80::2"},
       {"fd00::2", "fe80::2%eth0"},
       true,
       ""},
      {"no candidates: the peer's checks may still come", local({"10.0.0.1"}), {}, {}, false, ""},
  };
  // Every row runs with link-local still possible and, by default, no relay; the tests below vary
  // those two arguments.
  for (const auto& c : cases) {
    // The expectations don't stop the loop on failure, so the row's name is what tells the
    // failures apart.
    SCOPED_TRACE(c.name);
    std::vector<sdp::Candidate> remote;
    for (const auto& address : c.remote) {
      remote.push_back(host(address));
    }
    const auto got = select_remote_candidates(c.local, remote, true);
    std::vector<std::string> usable;
    for (const auto& candidate : got.usable) {
      usable.push_back(candidate.address);
    }
    EXPECT_EQ(usable, c.usable);
    // Nothing may vanish uncounted: the IPv4-only host offered two IPv6 addresses keeps none and
    // must report two left out.
    EXPECT_EQ(got.left_out, remote.size() - usable.size());
    EXPECT_EQ(got.gather_link_local, c.gather_link_local);
    EXPECT_EQ(got.no_pair_reason, c.reason);
  }
}

// A TURN server may relay in the other family: both are kept.
TEST(RemoteCandidates, KeepsBothFamiliesWhenRelayed) {
  const auto got = select_remote_candidates(local({"fd00::1"}), {host("10.0.0.2"), host("fd00::2")}, true, true);
  ASSERT_EQ(got.usable.size(), 2U);
  EXPECT_TRUE(got.no_pair_reason.empty());
}

// The same addresses pair as "fe80::2%eth0" in the table above. Here the false argument withholds
// the zone although the host has exactly one, so the candidate is left out.
TEST(RemoteCandidates, NoLinkLocalOnceGatheringStarted) {
  const auto got = select_remote_candidates(local({"fd00::1"}, {"fe80::1%eth0"}), {host("fe80::2")}, false);
  EXPECT_TRUE(got.usable.empty());
  EXPECT_FALSE(got.gather_link_local);
  // The candidate still counts as offered, which is why a reason is due, unlike for an empty
  // offer.
  EXPECT_FALSE(got.no_pair_reason.empty());
}

}  // namespace
}  // namespace rtc::ice
