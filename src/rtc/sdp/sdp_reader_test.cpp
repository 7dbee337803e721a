// Reading captured offers of Chromium and aiortc, and the refusals.
#include "sdp/sdp_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace rtc::sdp {
namespace {

// Feeds session descriptions as text to read_description and checks the fields or the error that
// come back. Offers stored in files run through one parameterized test, where expect_offer
// compares the result with a table row. The other tests build their text in place: a small valid
// description is extended with more lines, or damaged in one spot by replace, so that a single
// rule decides the outcome. Nothing is shared between tests except constants and these helpers, so
// they can run in any order.
std::string read_testdata(const std::string& name) {
  // Binary mode keeps the CR bytes on platforms that would translate line ends; the CRLF variant
  // of the test depends on them. A file that cannot be opened ends up as an empty string, which
  // the caller has to check.
  std::ifstream in(std::string(GRENLOW_TEST_DATA_DIR) + "/sdp/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes its own copy and drops each CR, so "v=0\r\n" becomes "v=0\n" and the caller's text stays
// as it was.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// One row of expectations for a stored offer. The rows are filled by position, so a new or moved
// field means changing each row below. data_section is a zero-based index into the sections, and
// fingerprint_prefix holds just the first four bytes.
struct CapturedOffer {
  const char* file;
  SctpForm form;
  std::size_t data_section;
  std::size_t section_count;
  const char* mid;
  const char* ufrag;
  const char* pwd;
  const char* fingerprint_prefix;
  std::size_t max_message_size;
  std::size_t candidates;
  std::size_t skipped;
  bool end_of_candidates;
};

class CapturedOfferTest : public testing::TestWithParam<CapturedOffer> {};

// Uses EXPECT checks throughout, so one run reports all the fields that differ. Setup, SCTP port
// and ice_lite are the same for each stored offer and are therefore fixed here instead of being
// columns of the table.
void expect_offer(const CapturedOffer& expected, const RemoteDescription& got) {
  EXPECT_EQ(got.form, expected.form);
  EXPECT_EQ(got.data_section, expected.data_section);
  EXPECT_EQ(got.sections.size(), expected.section_count);
  // at() throws on a bad index, which fails the test instead of reading past the end.
  EXPECT_EQ(got.sections.at(got.data_section).mid, expected.mid);
  EXPECT_EQ(got.ice_ufrag, expected.ufrag);
  EXPECT_EQ(got.ice_pwd, expected.pwd);
  EXPECT_TRUE(got.fingerprint_sha256.starts_with(expected.fingerprint_prefix)) << got.fingerprint_sha256;
  // A SHA-256 digest has 32 bytes: 64 hex digits plus 31 colons make 95 characters. Together with
  // the prefix this catches a truncated value.
  EXPECT_EQ(got.fingerprint_sha256.size(), 95U);
  EXPECT_EQ(got.setup, Setup::ActPass);
  EXPECT_EQ(got.sctp_port, 5000);
  EXPECT_EQ(got.max_message_size, expected.max_message_size);
  EXPECT_EQ(got.candidates.size(), expected.candidates);
  EXPECT_EQ(got.skipped_candidates, expected.skipped);
  EXPECT_EQ(got.end_of_candidates, expected.end_of_candidates);
  EXPECT_FALSE(got.ice_lite);
}

TEST_P(CapturedOfferTest, ReadsWithCrlfAndWithLf) {
  const CapturedOffer& expected = GetParam();
  const std::string text = read_testdata(expected.file);
  ASSERT_FALSE(text.empty()) << "missing test data " << expected.file;
  // Guards the test data itself: if a checkout had turned the file into LF, both variants below
  // would be the same text and CRLF would go untested.
  ASSERT_NE(text.find("\r\n"), std::string::npos);
  for (const std::string& variant : {text, without_cr(text)}) {
    // Names the variant in failure messages, since both run inside the same test.
    SCOPED_TRACE(variant.find('\r') == std::string::npos ? "LF" : "CRLF");
    auto got = read_description(variant);
    ASSERT_TRUE(got) << got.error().text();
    expect_offer(expected, *got);
  }
}

INSTANTIATE_TEST_SUITE_P(Captured, CapturedOfferTest,
                         testing::Values(CapturedOffer{"aiortc_offer.sdp", SctpForm::Legacy, 0, 1, "0", "fVSt",
                                                       "NNQ8hFhJg7cla47BVfZN6i", "B3:FA:35:29", 65536, 2, 0, true},
                                         CapturedOffer{"chromium_offer.sdp", SctpForm::Modern, 0, 1, "0", "IbRZ",
                                                       "Z6oSgYilB95wyj7nuQ8FqCJJ", "D2:0E:9E:20", 262144, 2, 0, false},
                                         CapturedOffer{"chromium_offer_mdns.sdp", SctpForm::Modern, 0, 1, "0", "YvjS",
                                                       "vlfG7N2wXGQteIBE2WqF8AwZ", "48:9E:14:E7", 262144, 0, 2, false},
                                         CapturedOffer{"chromium_offer_audio_video_data.sdp", SctpForm::Modern, 2, 3,
                                                       "2", "cqbB", "JNF3+RmiksdKQEUKgwERmi2e", "C2:F3:8F:4A", 262144,
                                                       2, 0, false}),
                         [](const testing::TestParamInfo<CapturedOffer>& info) {
                           // Test names may hold only letters, digits and underscores, so the name
                           // is cut at the first dot: "aiortc_offer.sdp" gives "aiortc_offer".
                           // Names must also be unique, so two files must differ before that dot.
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

TEST(SdpReader, ReadsTheCandidatesOfTheCapturedOffers) {
  // The text is a temporary that is gone after this statement, so what the checks below read must
  // not point into it.
  auto aiortc = read_description(read_testdata("aiortc_offer.sdp"));
  ASSERT_TRUE(aiortc);
  EXPECT_EQ(aiortc->candidates[0].address, "192.0.2.2");
  EXPECT_EQ(aiortc->candidates[0].port, 56792);
  EXPECT_EQ(aiortc->candidates[0].priority, 2130706431U);
  EXPECT_EQ(aiortc->candidates[0].type, CandidateType::Host);
  EXPECT_EQ(aiortc->candidates[1].address, "fd00::2");

  // In this offer the data section is the last of three, so reading the first section, or the
  // first candidates found, would give other values.
  auto av = read_description(read_testdata("chromium_offer_audio_video_data.sdp"));
  ASSERT_TRUE(av);
  // The data section's own candidates, not those of the audio section.
  EXPECT_EQ(av->candidates[0].port, 59714);
  EXPECT_EQ(av->sections[0].media, "audio");
  EXPECT_EQ(av->sections[0].proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(av->sections[0].formats.front(), "111");
  EXPECT_EQ(av->sections[1].mid, "1");
}

// The smallest description these tests accept. It leaves out a=sctp-port and a=max-message-size so
// that the defaults show. The text ends inside the data section with a complete line, so
// attributes appended to it belong to that section. The refusal cases search for exact pieces of
// it, so an edit here must keep those pieces.
constexpr const char* kMinimal =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:data\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "0a:1B:2c:3D:4e:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:active\r\n";

TEST(SdpReader, NormalizesTheFingerprintAndReadsDefaults) {
  auto got = read_description(kMinimal);
  ASSERT_TRUE(got) << got.error().text();
  // The input starts with "0a:1B:2c"; the result is expected in upper case throughout, which lets
  // fingerprints be compared as plain strings.
  EXPECT_EQ(got->fingerprint_sha256,
            "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
  EXPECT_EQ(got->setup, Setup::Active);
  EXPECT_EQ(got->sctp_port, 5000);
  EXPECT_EQ(got->max_message_size, 65536U);  // RFC 8841 §6 default
  EXPECT_EQ(got->sections.at(0).mid, "data");
}

TEST(SdpReader, KeepsReadingPastCandidatesItCannotUse) {
  // Five of the six candidate lines are unusable, each for its own reason: an mDNS name, TCP,
  // malformed text, component 2 and priority 0. The usable one comes after four of them, with an
  // unknown attribute in between, so reading must go on after a skip.
  const std::string text = std::string(kMinimal) +
                           "a=candidate:1 1 udp 2113937151 abc-def.local 5000 typ host generation 0\r\n"
                           "a=candidate:2 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active\r\n"
                           "a=candidate:garbage\r\n"
                           "a=candidate:3 2 udp 2113937150 192.0.2.7 5001 typ host\r\n"
                           "a=x-unknown-attribute:with value\r\n"
                           "a=candidate:4 1 udp 1677729535 198.51.100.1 6000 typ srflx raddr 192.0.2.7 rport 5000\r\n"
                           "a=candidate:5 1 udp 0 192.0.2.7 5002 typ host\r\n"
                           "a=end-of-candidates\r\n";
  auto got = read_description(text);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->candidates.size(), 1U);
  EXPECT_EQ(got->candidates[0].type, CandidateType::ServerReflexive);
  EXPECT_EQ(got->candidates[0].related_address, "192.0.2.7");
  // Counts the candidates alone; the unknown attribute is ignored without being counted.
  EXPECT_EQ(got->skipped_candidates, 5U);
  EXPECT_TRUE(got->end_of_candidates);
}

TEST(SdpReader, TakesTransportAttributesFromTheSessionLevel) {
  // The data section carries no credentials, fingerprint or mid of its own. A sha-1 fingerprint
  // stands before the sha-256 one, so the reader must pass over it instead of stopping at the
  // first. The m= port is 5000 and a=sctp-port is 5001, which shows which of the two ends up in
  // sctp_port.
  const std::string text =
      "v=0\n"
      "o=- 1 1 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=ice-lite\n"
      "a=ice-ufrag:SESS\n"
      "a=ice-pwd:sessionpasswordsession\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n"
      "m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=sctp-port:5001\n"
      "a=max-message-size:0\n";
  auto got = read_description(text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ice_ufrag, "SESS");
  EXPECT_TRUE(got->ice_lite);
  EXPECT_TRUE(got->fingerprint_sha256.starts_with("00:11:22"));
  // No level gives a=setup, so the field stays empty and the caller can tell that apart from a
  // stated role.
  EXPECT_FALSE(got->setup.has_value());
  EXPECT_EQ(got->sctp_port, 5001);
  // A value of 0 means no limit, as opposed to a missing attribute, which gives 65536. It is
  // mapped to the largest size_t so that a plain size comparison works.
  EXPECT_EQ(got->max_message_size, std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(got->sections.at(0).mid.empty());
}

TEST(SdpReader, TakesTransportAttributesFromTheBundleTag) {
  // The group lists "a" first, so the audio section owns the transport, and the data section has
  // just its mid. Port 0 together with a=bundle-only does not mean rejected here, unlike the bare
  // port 0 among the refusals below.
  const std::string text =
      "v=0\r\n"
      "o=- 1 1 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE a d\r\n"
      "m=audio 7000 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:a\r\n"
      "a=ice-ufrag:TAGG\r\n"
      "a=ice-pwd:taggedpasswordtaggedpw\r\n"
      "a=fingerprint:sha-256 "
      "AA:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
      "a=setup:actpass\r\n"
      "a=candidate:1 1 udp 2113937151 192.0.2.9 7000 typ host\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=bundle-only\r\n"
      "a=mid:d\r\n";
  auto got = read_description(text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data_section, 1U);
  EXPECT_EQ(got->ice_ufrag, "TAGG");
  EXPECT_EQ(got->setup, Setup::ActPass);
  ASSERT_EQ(got->candidates.size(), 1U);
  // The candidates follow the transport too: 7000 comes from the audio section, as the data
  // section has none.
  EXPECT_EQ(got->candidates[0].port, 7000);
}

// name labels the failure output, and error is a piece of the expected message, not the whole of
// it.
struct Refusal {
  const char* name;
  std::string sdp;
  const char* error;
};

// Changes the first match only. Without a match the text comes back unchanged; a case built on it
// would then be accepted and fail its test, so a stale search string is noticed.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  if (pos != std::string::npos) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(SdpReader, RefusesDescriptionsItCannotUse) {
  const std::string base = kMinimal;
  // Each case departs from a readable description in one way where it can, so the message
  // identifies the rule. Several sit right at a limit: a ufrag of 3 characters where 4 pass, and a
  // password of 21 where 22 pass. The password with a space still has 22, so its characters
  // decide. The short fingerprint loses its last two bytes and keeps 30; the CRLF in the search
  // string picks the end of the line instead of the earlier ":E8:F9".
  const Refusal cases[] = {
      {"empty", "", "the session description is empty"},
      {"blank lines", "\r\n\r\n", "the session description is empty"},
      {"no version", replace(base, "v=0\r\n", ""), "not a session description"},
      {"version 1", replace(base, "v=0", "v=1"), "not a session description"},
      {"bad line", replace(base, "s=-", "s-"), "malformed line 3"},
      {"bad m line", replace(base, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"),
       "malformed m= line"},
      {"bad port", replace(base, "application 9 ", "application 70000 "), "malformed port"},
      {"audio only", replace(base, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 RTP/AVP 0"),
       "no data channel section"},
      {"rejected data section", replace(base, "application 9 ", "application 0 "), "no data channel section"},
      {"sctp over tcp", replace(base, "UDP/DTLS/SCTP", "TCP/DTLS/SCTP"), "no data channel section"},
      {"no ufrag", replace(base, "a=ice-ufrag:abcd\r\n", ""), "no ICE credentials"},
      {"short ufrag", replace(base, "ice-ufrag:abcd", "ice-ufrag:abc"), "invalid a=ice-ufrag"},
      {"short password", replace(base, "ice-pwd:abcdefghijklmnopqrstuv", "ice-pwd:abcdefghijklmnopqrstu"),
       "invalid a=ice-pwd"},
      {"bad password char", replace(base, "ice-pwd:abcdefghijklmnopqrstuv", "ice-pwd:abcdefghijklmnopqrst v"),
       "invalid a=ice-pwd"},
      {"no fingerprint", replace(base, "a=fingerprint:", "a=x-fingerprint:"), "no valid sha-256 fingerprint"},
      {"sha-1 fingerprint", replace(base, "sha-256", "sha-1"), "no valid sha-256 fingerprint"},
      {"short fingerprint", replace(base, ":E8:F9\r\n", "\r\n"), "no valid sha-256 fingerprint"},
      {"fingerprint not hex", replace(base, "0a:1B", "0g:1B"), "no valid sha-256 fingerprint"},
      {"holdconn", replace(base, "setup:active", "setup:holdconn"), "unsupported a=setup:holdconn"},
      {"bad sctp port", base + "a=sctp-port:0\r\n", "invalid a=sctp-port"},
      {"bad message size", base + "a=max-message-size:-1\r\n", "invalid a=max-message-size"},
  };
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto got = read_description(refusal.sdp);
    // Has to come before error() is used, and ends the whole test at the first description that is
    // accepted by mistake.
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(refusal.error), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace rtc::sdp
