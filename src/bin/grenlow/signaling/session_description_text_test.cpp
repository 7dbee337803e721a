// The offer and answer texts: exact writing, strict reading, fatal texts.
#include "signaling/session_description_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/encoding.hpp"
#include "test_support/captured_log.hpp"

namespace grenlow {
namespace {

using rtc::RTCSdpType;
using rtc::RTCSessionDescription;

constexpr std::string_view kSdp =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xk3/\r\n"
    "a=ice-pwd:c2Vjb25kLXBhcnQtb2YtcHdk+/==\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The offer text of a JSON text.
std::string text_of(std::string_view json) {
  return osprel::base64_encode(json);
}

std::string json_of(std::string_view text) {
  auto json = osprel::base64_decode(text);
  EXPECT_TRUE(json);
  return json ? *json : std::string();
}

TEST(EncodeSessionDescription, WritesCompactJsonTypeFirstThenBase64) {
  auto text = encode_session_description({RTCSdpType::Answer, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"});
  ASSERT_TRUE(text);
  EXPECT_EQ(json_of(*text), R"({"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})");
  EXPECT_EQ(*text, "eyJ0eXBlIjoiYW5zd2VyIiwic2RwIjoidj0wXHJcbm89LSAxIDIgSU4gSVA0IDAuMC4wLjBcclxuIn0=");
}

TEST(EncodeSessionDescription, SpellsEveryTypeAsTheJsonFormDoes) {
  const std::pair<RTCSdpType, std::string_view> cases[] = {
      {RTCSdpType::Offer, "offer"},       {RTCSdpType::Pranswer, "pranswer"},       {RTCSdpType::Answer, "answer"},
      {RTCSdpType::Rollback, "rollback"}, {RTCSdpType::Unspecified, "Unspecified"},
  };
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(std::string(name));
    auto text = encode_session_description({type, "s"});
    ASSERT_TRUE(text);
    EXPECT_EQ(json_of(*text), R"({"type":")" + std::string(name) + R"(","sdp":"s"})");
    EXPECT_EQ(rtc::parse_sdp_type(name), type);
  }
  EXPECT_EQ(RTCSessionDescription{}.type, RTCSdpType::Unspecified);
}

TEST(EncodeSessionDescription, RefusesAnSdpThatIsNotUtf8) {
  auto text = encode_session_description({RTCSdpType::Answer, "v=0\r\ns=\xff\r\n"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(),
            "Could not serialize the localDescription to JSON: sdp: invalid utf-8 sequence of 1 bytes from index 7");
}

TEST(SessionDescriptionText, RoundTripsByteForByte) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const RTCSessionDescription cases[] = {
      {RTCSdpType::Offer, std::string(kSdp)},
      {RTCSdpType::Answer, std::string(kSdp)},
      {RTCSdpType::Pranswer, ""},
      {RTCSdpType::Rollback, "\"quoted\" \\ / \x7f caf\xc3\xa9 \xf0\x9f\x93\xa1"},
      {RTCSdpType::Unspecified, controls},
  };
  for (const auto& description : cases) {
    SCOPED_TRACE(testing::PrintToString(description.sdp));
    auto text = encode_session_description(description);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto decoded = decode_session_description(*text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, description);
  }
}

struct DecodeCase {
  std::string name;
  std::string offer_text;
  RTCSdpType type;
  std::string sdp;
};

TEST(DecodeSessionDescription, AcceptsEveryFormTheReaderAllows) {
  const DecodeCase cases[] = {
      {"keys in writing order", text_of(R"({"type":"offer","sdp":"v=0\r\n"})"), RTCSdpType::Offer, "v=0\r\n"},
      {"sdp before type", text_of(R"({"sdp":"v=0\r\n","type":"offer"})"), RTCSdpType::Offer, "v=0\r\n"},
      {"extra key holding an array", text_of(R"({"type":"offer","x":[1,{"y":[]}],"sdp":"s"})"), RTCSdpType::Offer, "s"},
      {"extra key holding an object", text_of(R"({"parsed":{"media":[{"mid":"0"}]},"type":"offer","sdp":"s"})"),
       RTCSdpType::Offer, "s"},
      {"array of type and sdp", text_of(R"(["offer","v=0\r\n"])"), RTCSdpType::Offer, "v=0\r\n"},
      {"Unspecified", text_of(R"({"type":"Unspecified","sdp":""})"), RTCSdpType::Unspecified, ""},
      {"answer type left to the stack to judge", text_of(R"({"type":"answer","sdp":"s"})"), RTCSdpType::Answer, "s"},
      {"whitespace around and inside", text_of("\r\n { \"type\" : \"offer\" ,\t\"sdp\" : \"s\" } \n"),
       RTCSdpType::Offer, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_session_description(c.offer_text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->type, c.type);
    EXPECT_EQ(decoded->sdp, c.sdp);
  }
}

struct RefusedCase {
  std::string name;
  std::string offer_text;
  std::string error;  // the whole error text, or its start when it ends in "..."
};

TEST(DecodeSessionDescription, RefusalsCarryTheirFatalTexts) {
  const std::string good = text_of(R"({"type":"offer","sdp":"s"})");
  const RefusedCase cases[] = {
      {"empty text", "", "Error parsing the offer!: EOF while parsing a value at line 1 column 0"},
      {"type with a capital letter", text_of(R"({"type":"Offer","sdp":"s"})"),
       "Error parsing the offer!: unknown variant `Offer`, expected one of `offer`, `pranswer`, `answer`, "
       "`rollback`, `Unspecified`"},
      {"type twice", text_of(R"({"type":"offer","type":"offer","sdp":"s"})"),
       "Error parsing the offer!: duplicate field `type` at line 1 column 24"},
      {"sdp missing", text_of(R"({"type":"offer"})"),
       "Error parsing the offer!: missing field `sdp` at line 1 column 16"},
      {"array of the type alone", text_of(R"(["offer"])"), "Error parsing the offer!: invalid length 1..."},
      {"sdp not a string", text_of(R"({"type":"offer","sdp":["v=0"]})"), "Error parsing the offer!: invalid type..."},
      {"JSON string, not an object", text_of(R"("offer")"), "Error parsing the offer!: invalid type..."},
      {"trailing garbage", text_of(R"({"type":"offer","sdp":"s"}})"),
       "Error parsing the offer!: trailing characters..."},
      {"space inside", good.substr(0, 8) + " " + good.substr(8), "base64 conversion error: ..."},
      {"line break inside", good.substr(0, 8) + "\n" + good.substr(8), "base64 conversion error: ..."},
      {"unpadded", text_of("{}x").substr(0, 2), "base64 conversion error: invalid length 2: not a multiple of 4"},
      {"padding removed", good.substr(0, good.find('=')), "base64 conversion error: invalid length..."},
      {"bytes not UTF-8", text_of("{\"type\":\"offer\",\"sdp\":\"\xe9\"}"),
       "base64 conversion error: invalid utf-8 sequence of 1 bytes from index 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_session_description(c.offer_text);
    ASSERT_FALSE(decoded);
    if (c.error.ends_with("...")) {
      EXPECT_THAT(decoded.error().text(), testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

TEST(DecodeSessionDescription, LogsTheOfferTextFirst) {
  const test::CapturedLog log;
  EXPECT_FALSE(decode_session_description("not base64!"));
  EXPECT_THAT(log.records(), testing::ElementsAre("info Read offer: not base64!"));
}

}  // namespace
}  // namespace grenlow
