// The PSK mode check and the envelope around signaling texts, with the
// fatal texts of every failure.
#include "signaling/peer_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/encoding.hpp"
#include "lib/json_pair.hpp"
#include "test_support/captured_log.hpp"

namespace grenlow {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000'000;
const osprel::SystemTime kNowTime{std::chrono::microseconds(kNow)};

osprel::ConnectionConfig config_with(std::optional<std::string> psk, std::optional<std::string> mode = "PSK",
                                     std::optional<std::uint64_t> tolerance = {}) {
  osprel::ConnectionConfig config;
  config.PeerAuthType = std::move(mode);
  if (psk) config.PeerPSK = osprel::Secret(*psk);
  config.sTimeTolerance = tolerance;
  return config;
}

TEST(PeerAuthMode, OnlyPskLetsTheIntakeRead) {
  const struct {
    std::optional<std::string> mode;
    std::string error;  // empty: allowed
    bool logged;
  } cases[] = {
      {"PSK", "", false},
      {std::nullopt, "no peer authentication type is configured", false},
      {"psk", "unsupported peer authentication type", true},
      {" PSK", "unsupported peer authentication type", true},
      {"PSK ", "unsupported peer authentication type", true},
      {"", "unsupported peer authentication type", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(absent)"));
    const test::CapturedLog log;
    auto status = check_peer_auth_mode(config_with("k", c.mode));
    if (c.error.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    }
    if (c.logged) {
      EXPECT_THAT(log.records(), testing::ElementsAre("error Unsupported peer authentication type: " + *c.mode));
    } else {
      EXPECT_THAT(log.records(), testing::IsEmpty());
    }
  }
}

std::string envelope_text(const std::string& message_with_time, std::string_view psk) {
  auto mac = osprel::hmac_sha256(psk, message_with_time);
  EXPECT_TRUE(mac);
  auto text = osprel::write_authenticated_message({message_with_time, osprel::hex_encode(*mac)});
  EXPECT_TRUE(text);
  return *text;
}

std::string timed_text(std::int64_t timestamp, std::string_view message) {
  return R"({"Timestamp":")" + std::to_string(timestamp) + R"(","Message":")" + std::string(message) + R"("})";
}

struct OpenCase {
  std::string name;
  std::string text;
  std::optional<std::string> psk;
  std::optional<std::uint64_t> tolerance;
  std::string result;  // the offer text, or the whole error text, or its start when it ends in "..."
  bool opened;
};

TEST(OpenPeerMessage, GivesTheOfferOrTheFatalTextOfTheFailingStep) {
  const std::string good = envelope_text(timed_text(kNow, "T0ZGRVI="), "secret");
  const OpenCase cases[] = {
      {"valid", good, "secret", {}, "T0ZGRVI=", true},
      {"not JSON", "hello", "secret", {}, "Deserialization error.: ...", false},
      {"MAC missing",
       R"({"MessageWithTime":"{}"})",
       "secret",
       {},
       "Deserialization error.: missing field `MAC`...",
       false},
      {"Timestamp a number inside a valid MAC",
       envelope_text(R"({"Timestamp":1,"Message":"m"})", "secret"),
       "secret",
       {},
       "An error occured while deserializing.: MessageWithTime: invalid type: number...",
       false},
      {"other key", good, "Secret", {}, "An error occured while deserializing.: MAC mismatch", false},
      {"MAC not hexadecimal",
       R"({"MessageWithTime":"{}","MAC":"zz"})",
       "secret",
       {},
       "An error occured while deserializing.: MAC is not hexadecimal...",
       false},
      {"PeerPSK absent, MAC hexadecimal", good, std::nullopt, {}, "No peer PSK provided.", false},
      {"PeerPSK absent, MAC not hexadecimal",
       R"({"MessageWithTime":"{}","MAC":"zz"})",
       std::nullopt,
       {},
       "An error occured while deserializing.: MAC is not hexadecimal...",
       false},
      {"clocks 30 s apart",
       envelope_text(timed_text(kNow - 30'000'000, "T0ZGRVI="), "secret"),
       "secret",
       {},
       "Authentication error.: MessageTooOldOrTooNewError: the timestamp is 30.000000 s behind this host's clock; "
       "the tolerance is 30 s",
       false},
      {"clocks 29.999999 s apart",
       envelope_text(timed_text(kNow + 29'999'999, "T0ZGRVI="), "secret"),
       "secret",
       {},
       "T0ZGRVI=",
       true},
      {"tolerance 0", good, "secret", 0, "Authentication error.: MessageTooOldOrTooNewError: the timestamp is ...",
       false},
      {"Timestamp with a space",
       envelope_text(R"({"Timestamp":" 1","Message":"m"})", "secret"),
       "secret",
       {},
       "Authentication error.: Timestamp is not a signed 64-bit decimal integer...",
       false},
      {"tolerance beyond 64 bits of microseconds", good, "secret", 9'223'372'036'855,
       "sTimeTolerance of 9223372036855 seconds is too large...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = open_peer_message(c.text, config_with(c.psk, "PSK", c.tolerance), kNowTime);
    if (c.opened) {
      ASSERT_TRUE(offer) << offer.error().text();
      EXPECT_EQ(*offer, c.result);
      continue;
    }
    ASSERT_FALSE(offer);
    if (c.result.ends_with("...")) {
      EXPECT_THAT(offer.error().text(), testing::StartsWith(c.result.substr(0, c.result.size() - 3)));
    } else {
      EXPECT_EQ(offer.error().text(), c.result);
    }
  }
}

TEST(OpenPeerMessage, ArrayFormOfTheEnvelopeIsReadLikeTheObject) {
  const std::string message_with_time = timed_text(kNow, "T0ZGRVI=");
  auto mac = osprel::hmac_sha256("secret", message_with_time);
  ASSERT_TRUE(mac);
  std::string escaped;
  ASSERT_TRUE(osprel::append_json_string(escaped, message_with_time));
  const std::string text = "[" + escaped + ",\"" + osprel::hex_encode(*mac) + "\"]";
  auto offer = open_peer_message(text, config_with("secret"), kNowTime);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(*offer, "T0ZGRVI=");
}

TEST(SealPeerMessage, WritesTheEnvelopeStampedAtSealing) {
  auto sealed = seal_peer_message("QU5TV0VS", config_with("secret"), kNowTime);
  ASSERT_TRUE(sealed) << sealed.error().text();
  const std::string message_with_time = timed_text(kNow, "QU5TV0VS");
  EXPECT_EQ(*sealed, envelope_text(message_with_time, "secret"));
  EXPECT_THAT(*sealed, testing::StartsWith(R"({"MessageWithTime":"{\"Timestamp\":\"1700000000000000\",)"));

  auto opened = open_peer_message(*sealed, config_with("secret"), kNowTime + std::chrono::seconds(29));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "QU5TV0VS");
}

TEST(SealPeerMessage, FailuresCarryTheirFatalTexts) {
  auto no_psk = seal_peer_message("QU5TV0VS", config_with(std::nullopt), kNowTime);
  ASSERT_FALSE(no_psk);
  EXPECT_EQ(no_psk.error().text(), "No peer PSK provided.");
  auto early = seal_peer_message("QU5TV0VS", config_with("k"), osprel::SystemTime(std::chrono::seconds(-1)));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().text(), testing::HasSubstr("before 1970"));
  auto now = seal_peer_message("QU5TV0VS", config_with("k"));
  ASSERT_TRUE(now);
  auto opened = open_peer_message(*now, config_with("k"));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "QU5TV0VS");
}

}  // namespace
}  // namespace grenlow
