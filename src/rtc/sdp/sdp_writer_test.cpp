// Our offers and answers: the exact text, and that they read back.
#include "sdp/sdp_writer.hpp"

#include <gtest/gtest.h>

#include "sdp/sdp_reader.hpp"

namespace rtc::sdp {
namespace {

// Checks write_description in two ways: against literal text, which pins line order and spelling,
// and by passing the output to read_description, which shows that writer and reader agree. The
// tests cover a modern offer with candidates, a legacy answer with a rejected section, and an
// offer without candidates. Most start from the same offer, built anew on each call, so a test may
// change its copy freely. The fingerprint is already upper case, the form in which the reader
// returns it, so it can be compared directly after a round trip.
constexpr const char* kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// The host candidate comes first and has the higher priority, yet the server-reflexive one must
// supply the default address. A writer that took the first entry or the highest priority would
// therefore fail the exact-text test.
LocalDescription offer_with_candidates() {
  LocalDescription offer;
  offer.is_offer = true;
  offer.session_id = 4242;
  offer.session_version = 2;
  offer.ice_ufrag = "uFrG";
  offer.ice_pwd = "passwordpasswordpasswd";
  offer.fingerprint_sha256 = kFingerprint;
  offer.setup = Setup::ActPass;
  offer.sections.emplace_back(DataSection{"0", SctpForm::Modern, 5000, 262144});
  offer.candidates = {
      {"1", 1, 2122260223, "192.0.2.2", 40000, CandidateType::Host, "", 0},
      {"2", 1, 1686052607, "198.51.100.4", 40001, CandidateType::ServerReflexive, "192.0.2.2", 40000},
  };
  offer.end_of_candidates = true;
  return offer;
}

TEST(SdpWriter, WritesAnOfferWithEveryCandidate) {
  EXPECT_EQ(write_description(offer_with_candidates()),
            "v=0\r\n"
            "o=- 4242 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=msid-semantic: WMS\r\n"
            "m=application 40001 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 198.51.100.4\r\n"
            "a=mid:0\r\n"
            "a=ice-ufrag:uFrG\r\n"
            "a=ice-pwd:passwordpasswordpasswd\r\n"
            "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
            "01:23:45:67:89\r\n"
            "a=setup:actpass\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n"
            "a=candidate:1 1 udp 2122260223 192.0.2.2 40000 typ host\r\n"
            "a=candidate:2 1 udp 1686052607 198.51.100.4 40001 typ srflx raddr 192.0.2.2 rport 40000\r\n"
            "a=end-of-candidates\r\n");
}

TEST(SdpWriter, WritesTheLegacyFormAndRejectedSectionsInAnAnswer) {
  // Candidates and the end marker are left at their defaults, so the m= line falls back to port 9
  // and no end-of-candidates line is expected.
  LocalDescription answer;
  answer.is_offer = false;
  answer.session_id = 7;
  answer.ice_ufrag = "uFrG";
  answer.ice_pwd = "passwordpasswordpasswd";
  answer.fingerprint_sha256 = kFingerprint;
  answer.setup = Setup::Active;
  answer.sections.emplace_back(RejectedSection{"audio", "UDP/TLS/RTP/SAVPF", "111", "a"});
  answer.sections.emplace_back(DataSection{"d", SctpForm::Legacy, 5000, 262144});
  const std::string text = write_description(answer);
  EXPECT_NE(text.find("a=group:BUNDLE d\r\n"), std::string::npos);
  // Searching for neighbouring lines in one string also checks that they follow each other within
  // the same section.
  EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(text.find("a=ice-options"), std::string::npos);
  // The legacy form states the port in the m= line and a=sctpmap, so the modern attribute must not
  // appear beside them.
  EXPECT_EQ(text.find("a=sctp-port"), std::string::npos);

  auto back = read_description(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->form, SctpForm::Legacy);
  // The rejected audio section still takes index 0 when read back, so the data section is at 1.
  EXPECT_EQ(back->data_section, 1U);
  EXPECT_EQ(back->setup, Setup::Active);
  // Differs from the default of 65536, so it proves that the written attribute was read.
  EXPECT_EQ(back->max_message_size, 262144U);
}

TEST(SdpWriter, ReadsBackWhatItWrites) {
  const LocalDescription offer = offer_with_candidates();
  auto back = read_description(write_description(offer));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ice_ufrag, offer.ice_ufrag);
  EXPECT_EQ(back->ice_pwd, offer.ice_pwd);
  EXPECT_EQ(back->fingerprint_sha256, offer.fingerprint_sha256);
  EXPECT_EQ(back->setup, Setup::ActPass);
  EXPECT_EQ(back->sctp_port, 5000);
  // Compares the lists as a whole, so order, type and related address must survive the round trip
  // as well as address and port.
  EXPECT_EQ(back->candidates, offer.candidates);
  EXPECT_TRUE(back->end_of_candidates);
}

TEST(SdpWriter, UsesThePlaceholderAddressBeforeGathering) {
  LocalDescription offer = offer_with_candidates();
  // With the list empty there is no default candidate, although credentials and sections remain as
  // in the full offer.
  offer.candidates.clear();
  offer.end_of_candidates = false;
  const std::string text = write_description(offer);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=candidate"), std::string::npos);
}

}  // namespace
}  // namespace rtc::sdp
