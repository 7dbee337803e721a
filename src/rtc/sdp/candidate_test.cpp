// a=candidate lines: the forms peers send, those we skip, and refusals.
#include "sdp/candidate.hpp"

#include <gtest/gtest.h>

namespace rtc::sdp {
namespace {

struct Usable {
  const char* line;
  Candidate expected;
};

TEST(Candidate, ReadsUsableCandidates) {
  const Usable cases[] = {
      {"candidate:2068464923 1 udp 2113937151 192.0.2.2 46662 typ host generation 0 network-cost 999",
       {"2068464923", 1, 2113937151, "192.0.2.2", 46662, CandidateType::Host, "", 0}},
      {"1 1 UDP 1694498815 198.51.100.4 40000 typ srflx raddr 10.0.0.4 rport 50000",
       {"1", 1, 1694498815, "198.51.100.4", 40000, CandidateType::ServerReflexive, "10.0.0.4", 50000}},
      {"candidate:a+/b 1 udp 16777215 203.0.113.9 3478 typ relay raddr 198.51.100.4 rport 40000",
       {"a+/b", 1, 16777215, "203.0.113.9", 3478, CandidateType::Relayed, "198.51.100.4", 40000}},
      {"candidate:9 1 udp 1845501695 192.0.2.3 5000 typ prflx raddr 0.0.0.0 rport 0",
       {"9", 1, 1845501695, "192.0.2.3", 5000, CandidateType::PeerReflexive, "0.0.0.0", 0}},
      {"candidate:f957 1 udp 2130706431 fd00::2 44139 typ host",
       {"f957", 1, 2130706431, "fd00::2", 44139, CandidateType::Host, "", 0}},
      {"candidate:1  1  udp  1  192.0.2.1  1  typ  host", {"1", 1, 1, "192.0.2.1", 1, CandidateType::Host, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_candidate(c.line);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.expected);
  }
}

TEST(Candidate, SkipsWellFormedCandidatesItCannotUse) {
  const char* cases[] = {
      "candidate:1 1 udp 2113937151 c6e549e7-d8fc-48e8-83f1-960a7608745d.local 58410 typ host generation 0",
      "candidate:1 1 udp 2113937151 peer.example.org 58410 typ host",
      "candidate:2 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active",
      "candidate:3 1 udp 2113937151 192.0.2.7 5000 typ x-new-type",
      "candidate:4 1 udp 2113937151 192.0.2.7 0 typ host",
      "candidate:5 1 udp 0 192.0.2.7 5000 typ host",
      "candidate:6 1 udp 2113937151 192.0.2.700 5000 typ host",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    auto got = parse_candidate(line);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(Candidate, RefusesMalformedLines) {
  const char* cases[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 2113937151 192.0.2.7 5000 host",
      "candidate:1 1 udp 2113937151 192.0.2.7 5000 type host",
      "candidate:1 0 udp 2113937151 192.0.2.7 5000 typ host",
      "candidate:1 257 udp 2113937151 192.0.2.7 5000 typ host",
      "candidate:1 1 udp 4294967296 192.0.2.7 5000 typ host",
      "candidate:1 1 udp -5 192.0.2.7 5000 typ host",
      "candidate:1 1 udp 5 192.0.2.7 65536 typ host",
      "candidate:1 1 udp 5 192.0.2.7 +5 typ host",
      "candidate:fo_o 1 udp 5 192.0.2.7 5 typ host",
      "candidate:012345678901234567890123456789012 1 udp 5 192.0.2.7 5 typ host",
      "candidate:1 1 udp 5 192.0.2.7 5 typ srflx raddr 192.0.2.1 rport x",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_candidate(line));
  }
}

// C functions read an address up to its first NUL: "127.0.0.1\0junk" must
// not pass for 127.0.0.1, nor any other control character for an address.
TEST(Candidate, RefusesControlCharactersInAddresses) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "candidate:1 1 udp 2113937151 127.0.0.1\0junk 5000 typ host"sv,
      "candidate:1 1 udp 2113937151 127.0.0.1\0 5000 typ host"sv,
      "candidate:1 1 udp 2113937151 fd00::2\0::1 5000 typ host"sv,
      "candidate:1 1 udp 2113937151 peer\0.local 5000 typ host"sv,
      "candidate:1 1 udp 2113937151 192.0.2.7\x7f 5000 typ host"sv,
      "candidate:1 1 udp 2113937151 192.0.2.7\n 5000 typ host"sv,
      "candidate:1 1 tcp 2113937151 127.0.0.1\0junk 9 typ host"sv,
      "candidate:1 1 udp 1694498815 198.51.100.4 40000 typ srflx raddr 10.0.0.4\0junk rport 50000"sv,
  };
  for (const auto line : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    EXPECT_FALSE(parse_candidate(line));
  }
}

TEST(Candidate, WritesWhatItReads) {
  const Candidate cases[] = {
      {"1", 1, 2122260223, "192.0.2.2", 40000, CandidateType::Host, "", 0},
      {"2", 1, 1686052607, "198.51.100.4", 40001, CandidateType::ServerReflexive, "192.0.2.2", 40000},
      {"3", 1, 41885439, "203.0.113.9", 50000, CandidateType::Relayed, "198.51.100.4", 40001},
  };
  EXPECT_EQ(write_candidate(cases[0]), "candidate:1 1 udp 2122260223 192.0.2.2 40000 typ host");
  EXPECT_EQ(write_candidate(cases[1]),
            "candidate:2 1 udp 1686052607 198.51.100.4 40001 typ srflx raddr 192.0.2.2 rport 40000");
  for (const auto& candidate : cases) {
    auto back = parse_candidate(write_candidate(candidate));
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, candidate);
  }
}

}  // namespace
}  // namespace rtc::sdp
