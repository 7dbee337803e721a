// The authenticated envelope: HMAC vectors, sealing, the envelope check and
// the time check with an injected clock; the vectors shared with the browser
// client (tests/fixtures/envelope_vectors.json).
#include "lib/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/src.hpp>

#include <openssl/evp.h>

#include "lib/encoding.hpp"

namespace osprel {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kNow = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z

SystemTime at_micros(std::int64_t micros) {
  return SystemTime(microseconds(micros));
}

ConnectionConfig config_with_psk(std::optional<std::string> psk, std::optional<std::uint64_t> tolerance = {}) {
  ConnectionConfig config;
  if (psk) config.PeerPSK = Secret(*psk);
  config.sTimeTolerance = tolerance;
  return config;
}

std::string mac_hex(std::string_view key, std::string_view data) {
  auto mac = hmac_sha256(key, data);
  EXPECT_TRUE(mac);
  return mac ? hex_encode(*mac) : std::string();
}

TEST(HmacSha256, MatchesRfc4231AndEmptyKeyVectors) {
  const std::string key25 =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
  const struct {
    std::string_view name;
    std::string key;
    std::string data;
    std::string_view mac;  // a prefix for the truncated case
  } cases[] = {
      {"RFC 4231 4.2 short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 4.3 key shorter than the output", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 4.4 combined length > block", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 4.5", key25, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 4.6 truncated output", std::string(20, '\x0c'), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"RFC 4231 4.7 long key", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 4.8 long key and data", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key, empty data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string mac = mac_hex(c.key, c.data);
    ASSERT_EQ(mac.size(), 64u);
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac);
  }
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

TEST(HmacSha256, KeysLongerThanOneBlockAreHashedFirst) {
  // RFC 2104 §2: a key longer than the 64-byte block is replaced by its
  // SHA-256 digest; a key of exactly one block is used as it is.
  const std::string key65(65, 'k');
  const std::string key64(64, 'k');
  EXPECT_EQ(mac_hex(key65, "data"), mac_hex(sha256(key65), "data"));
  EXPECT_NE(mac_hex(key64, "data"), mac_hex(sha256(key64), "data"));
}

TEST(MakeTimedMessage, TimestampIsMicrosecondsRoundedDown) {
  const struct {
    SystemTime time;
    std::string_view timestamp;
  } cases[] = {
      {SystemTime(nanoseconds(0)), "0"},
      {SystemTime(nanoseconds(999)), "0"},
      {SystemTime(nanoseconds(1'000)), "1"},
      {SystemTime(std::chrono::seconds(1'700'000'000) + nanoseconds(123'456'789)), "1700000000123456"},
      {SystemTime(std::chrono::seconds(1'700'000'000) + nanoseconds(999'999'999)), "1700000000999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timestamp));
    auto timed = make_timed_message("text \" kept", c.time);
    ASSERT_TRUE(timed) << timed.error().text();
    EXPECT_EQ(timed->Timestamp, c.timestamp);
    EXPECT_EQ(timed->Message, "text \" kept");
  }
}

TEST(MakeTimedMessage, PresentClockGivesSixteenPlainDigits) {
  auto timed = make_timed_message("x");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->Timestamp.size(), 16u);
  EXPECT_EQ(timed->Timestamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(timed->Timestamp.front(), '0');
}

TEST(MakeTimedMessage, ClockBefore1970IsFatal) {
  auto timed = make_timed_message("x", SystemTime(nanoseconds(-1)));
  ASSERT_FALSE(timed);
  EXPECT_NE(timed.error().text().find("before 1970"), std::string::npos);
}

TEST(MakeAuthenticatedMessage, WritesTheTimedMessageAndItsMac) {
  const TimedMessage timed{"1700000000000000", "aGVsbG8="};
  auto envelope = make_authenticated_message(timed, config_with_psk("secret"));
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->MessageWithTime, R"({"Timestamp":"1700000000000000","Message":"aGVsbG8="})");
  // Python: hmac.new(b"secret", message_with_time, hashlib.sha256).hexdigest()
  EXPECT_EQ(envelope->MAC, "ee32594d4683b5a28077f3d199e203a9ef510489a556001d0ff6a96c69d74338");
  auto wire = write_authenticated_message(*envelope);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, R"({"MessageWithTime":"{\"Timestamp\":\"1700000000000000\",\"Message\":\"aGVsbG8=\"}",)"
                   R"("MAC":"ee32594d4683b5a28077f3d199e203a9ef510489a556001d0ff6a96c69d74338"})");
}

TEST(MakeAuthenticatedMessage, FatalErrorsCarryTheirTexts) {
  auto no_psk = make_authenticated_message({"1", "m"}, config_with_psk(std::nullopt));
  ASSERT_FALSE(no_psk);
  EXPECT_EQ(no_psk.error().text(), "No peer PSK provided.");
  auto not_text = make_authenticated_message({"1", "caf\xe9"}, config_with_psk("k"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().text().rfind("Unable to serialize.: ", 0), 0u) << not_text.error().text();
}

// Seals {kNow, message} with psk, as a remote peer would.
HashAuthenticatedMessage sealed(std::string_view psk, std::string message = "b2ZmZXI=") {
  auto envelope =
      make_authenticated_message({std::to_string(kNow), std::move(message)}, config_with_psk(std::string(psk)));
  EXPECT_TRUE(envelope);
  return envelope ? *envelope : HashAuthenticatedMessage{};
}

HashAuthenticatedMessage with_mac_over(const std::string& message_with_time, std::string_view psk) {
  return {message_with_time, mac_hex(psk, message_with_time)};
}

// a + b, by appending (GCC 12 misreports "literal" + std::string&& at -O2).
std::string joined(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct VerifyCase {
  std::string name;
  HashAuthenticatedMessage envelope;
  std::optional<std::string> psk;
  std::string_view refusal;  // empty: accepted
};

TEST(VerifyAuthenticatedMessage, AcceptsOnlyTheExactMacOfTheExactText) {
  const auto good = sealed("secret");
  auto one_byte_changed = good;
  one_byte_changed.MessageWithTime[one_byte_changed.MessageWithTime.size() - 4] ^= 1;
  const std::string spaced = R"( { "Timestamp" : "1700000000000000" , "Message" : "b2ZmZXI=" } )";
  const std::string reordered = R"({"Message":"b2ZmZXI=","Timestamp":"1700000000000000"})";
  const std::string array_form = R"(["1700000000000000","b2ZmZXI="])";
  const std::string number_timestamp = R"({"Timestamp":1700000000000000,"Message":"b2ZmZXI="})";
  const VerifyCase cases[] = {
      {"sealed by us", good, "secret", ""},
      {"upper-case MAC", {good.MessageWithTime, upper(good.MAC)}, "secret", ""},
      {"extra spaces inside, MAC over that text", with_mac_over(spaced, "secret"), "secret", ""},
      {"keys reordered, MAC over that text", with_mac_over(reordered, "secret"), "secret", ""},
      {"array form, MAC over that text", with_mac_over(array_form, "secret"), "secret", ""},
      {"empty key on both sides", sealed(""), "", ""},
      {"key longer than a block", sealed(std::string(200, 'p')), std::string(200, 'p'), ""},
      {"non-ASCII key", sealed("cl\xc3\xa9-\xc3\xbc"), "cl\xc3\xa9-\xc3\xbc", ""},
      {"one byte of the text changed", one_byte_changed, "secret", "MAC mismatch"},
      {"other key", good, "Secret", "MAC mismatch"},
      {"MAC of 62 digits", {good.MessageWithTime, good.MAC.substr(0, 62)}, "secret", "MAC mismatch"},
      {"MAC of 66 digits", {good.MessageWithTime, joined(good.MAC, "00")}, "secret", "MAC mismatch"},
      {"empty MAC", {good.MessageWithTime, ""}, "secret", "MAC mismatch"},
      {"MAC of 63 digits", {good.MessageWithTime, good.MAC.substr(0, 63)}, "secret", "MAC is not hexadecimal"},
      {"MAC with 0x prefix",
       {good.MessageWithTime, joined("0x", good.MAC.substr(2))},
       "secret",
       "MAC is not hexadecimal"},
      {"MAC with a space", {good.MessageWithTime, joined(" ", good.MAC.substr(1))}, "secret", "MAC is not hexadecimal"},
      {"text is not JSON", with_mac_over("not json", "secret"), "secret", "MessageWithTime: "},
      {"Timestamp as a JSON number", with_mac_over(number_timestamp, "secret"), "secret",
       "MessageWithTime: invalid type: number"},
      {"PeerPSK absent, MAC not hex", {good.MessageWithTime, "xyz"}, std::nullopt, "MAC is not hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = verify_authenticated_message(c.envelope, config_with_psk(c.psk));
    ASSERT_TRUE(outcome) << outcome.error().text();
    if (c.refusal.empty()) {
      ASSERT_TRUE(*outcome) << outcome->error().text();
      EXPECT_EQ((*outcome)->Timestamp, "1700000000000000");
      EXPECT_EQ((*outcome)->Message, "b2ZmZXI=");
    } else {
      ASSERT_FALSE(*outcome);
      EXPECT_NE(outcome->error().text().find(c.refusal), std::string::npos) << outcome->error().text();
    }
  }
}

TEST(VerifyAuthenticatedMessage, AbsentPskIsFatalOnceTheMacDecodes) {
  auto outcome = verify_authenticated_message(sealed("secret"), config_with_psk(std::nullopt));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "No peer PSK provided.");
}

struct TimeCase {
  std::string name;
  std::string timestamp;
  std::optional<std::uint64_t> tolerance;
  bool accepted;
};

TEST(CheckMessageTime, ToleranceIsStrictAndSymmetric) {
  const auto at = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  const TimeCase cases[] = {
      {"same instant", at(0), std::nullopt, true},
      {"29.999999 s old", at(-29'999'999), std::nullopt, true},
      {"29.999999 s ahead", at(29'999'999), std::nullopt, true},
      {"exactly 30 s old", at(-30'000'000), std::nullopt, false},
      {"exactly 30 s ahead", at(30'000'000), std::nullopt, false},
      {"far in the past", "0", std::nullopt, false},
      {"tolerance 1 s, just inside", at(-999'999), 1, true},
      {"tolerance 1 s, on the edge", at(1'000'000), 1, false},
      {"tolerance 0, same instant", at(0), 0, false},
      {"tolerance 0, one microsecond off", at(1), 0, false},
      {"leading plus sign", joined("+", at(0)), std::nullopt, true},
      {"leading zeros", joined("000", at(5)), std::nullopt, true},
      {"largest timestamp", "9223372036854775807", std::nullopt, false},
      {"smallest timestamp", "-9223372036854775808", std::nullopt, false},
      {"smallest timestamp, largest tolerance", "-9223372036854775808", 9'223'372'036'854, false},
      {"largest tolerance reaches back to the epoch", "0", 9'223'372'036'854, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = check_message_time({c.timestamp, "payload"}, config_with_psk("k", c.tolerance), at_micros(kNow));
    ASSERT_TRUE(outcome) << outcome.error().text();
    if (c.accepted) {
      ASSERT_TRUE(*outcome) << outcome->error().text();
      EXPECT_EQ(**outcome, "payload");
    } else {
      ASSERT_FALSE(*outcome);
      EXPECT_TRUE(outcome->error().text().starts_with("MessageTooOldOrTooNewError: the timestamp is "))
          << outcome->error().text();
    }
  }
}

// The refusal says how far the clocks are apart, which way, and what the
// tolerance is, after the error's name.
TEST(CheckMessageTime, RefusalSaysByHowMuchAndTheTolerance) {
  const struct {
    const char* name;
    std::int64_t offset;  // microseconds from the receiver's clock
    std::optional<std::uint64_t> tolerance;
    const char* text;
  } cases[] = {
      {"behind, default tolerance", -31'250'000, std::nullopt,
       "MessageTooOldOrTooNewError: the timestamp is 31.250000 s behind this host's clock; the tolerance is 30 s"},
      {"ahead", 120'000'001, 60,
       "MessageTooOldOrTooNewError: the timestamp is 120.000001 s ahead of this host's clock; the tolerance is 60 s"},
      {"tolerance 0", 0, 0,
       "MessageTooOldOrTooNewError: the timestamp is 0.000000 s ahead of this host's clock; the tolerance is 0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = check_message_time({std::to_string(kNow + c.offset), "payload"}, config_with_psk("k", c.tolerance),
                                      at_micros(kNow));
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text(), c.text);
  }
}

TEST(CheckMessageTime, TimestampMustBeASigned64BitDecimalInteger) {
  const std::string_view refused[] = {
      "",
      "+",
      "-",
      " 1700000000000000",
      "1700000000000000 ",
      "+-1",
      "--1",
      "1e6",
      "0x10",
      "1_000",
      "١٢",
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999999999999999999999",
  };
  for (const auto timestamp : refused) {
    SCOPED_TRACE(std::string(timestamp));
    auto outcome = check_message_time({std::string(timestamp), "m"}, config_with_psk("k"), at_micros(kNow));
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_FALSE(*outcome);
    EXPECT_NE(outcome->error().text().find("Timestamp is not a signed 64-bit decimal integer"), std::string::npos)
        << outcome->error().text();
  }
}

TEST(CheckMessageTime, ImpossibleToleranceAndEarlyClockAreFatal) {
  const TimedMessage timed{std::to_string(kNow), "m"};
  auto too_large = check_message_time(timed, config_with_psk("k", 9'223'372'036'855), at_micros(kNow));
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().text().find("sTimeTolerance of 9223372036855 seconds is too large"), std::string::npos);
  auto largest =
      check_message_time(timed, config_with_psk("k", std::numeric_limits<std::uint64_t>::max()), at_micros(kNow));
  EXPECT_FALSE(largest);
  auto early = check_message_time(timed, config_with_psk("k"), SystemTime(nanoseconds(-1'000)));
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().text().find("before 1970"), std::string::npos);
}

TEST(CheckMessageTime, SealedNowIsAcceptedNow) {
  auto timed = make_timed_message("offer text");
  ASSERT_TRUE(timed);
  auto outcome = check_message_time(*timed, config_with_psk(std::nullopt));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, "offer text");
}

TEST(EnvelopeJson, ReadsBothFormsAndRefusesDuplicates) {
  auto object = read_authenticated_message(R"({"MAC":"ab","extra":[{"x":1}],"MessageWithTime":"{}"})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(*object, (HashAuthenticatedMessage{"{}", "ab"}));
  auto array = read_authenticated_message(R"(["{}","ab"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, (HashAuthenticatedMessage{"{}", "ab"}));
  auto twice = read_authenticated_message(R"({"MessageWithTime":"{}","MAC":"ab","MAC":"ab"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `MAC`"), std::string::npos);
  auto nested = read_authenticated_message(R"({"MessageWithTime":{"Timestamp":"1","Message":"m"},"MAC":"ab"})");
  EXPECT_FALSE(nested);
  auto timed = read_timed_message(R"({"Timestamp":"+17","Message":"m"})");
  ASSERT_TRUE(timed);
  EXPECT_EQ(*timed, (TimedMessage{"+17", "m"}));
  EXPECT_FALSE(read_timed_message(R"({"Timestamp":17,"Message":"m"})"));
}

TEST(Envelope, SealedThenOpenedGivesTheMessageBack) {
  const std::string message = "eyJ0eXBlIjoiYW5zd2VyIiwic2RwIjoidj0wXHJcbiJ9";
  const auto config = config_with_psk("pre-shared");
  auto timed = make_timed_message(message, at_micros(kNow));
  ASSERT_TRUE(timed);
  auto envelope = make_authenticated_message(*timed, config);
  ASSERT_TRUE(envelope);
  auto wire = write_authenticated_message(*envelope);
  ASSERT_TRUE(wire);
  auto read = read_authenticated_message(*wire);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, *envelope);
  auto verified = verify_authenticated_message(*read, config);
  ASSERT_TRUE(verified && *verified);
  auto checked = check_message_time(**verified, config, at_micros(kNow + 1'000'000));
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ(**checked, message);
}

// The vectors shared with the browser client (clients/web): envelopes that
// this code seals, and envelopes with the check that refuses them, if any.
// The client's own tests hold it to the same file. With
// GRENLOW_WRITE_ENVELOPE_VECTORS=1 the outputs are written from this code
// instead of checked; the inputs stay as they are.
namespace json = boost::json;

std::string vectors_path() {
  return std::string(GRENLOW_TEST_DATA_DIR) + "/../../tests/fixtures/envelope_vectors.json";
}

std::string text_field(const json::object& vector, std::string_view key) {
  const json::value* value = vector.if_contains(key);
  EXPECT_TRUE(value != nullptr && value->is_string()) << "no text field " << key;
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::int64_t micros_field(const json::object& vector, std::string_view key) {
  const std::string text = text_field(vector, key);
  std::int64_t micros = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), micros);
  EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << key << " is not a decimal: " << text;
  return micros;
}

// The vector with messageWithTime, mac and envelope as grenlow writes them.
json::object sealing_outputs(const json::object& vector) {
  json::object computed = vector;
  auto timed = make_timed_message(text_field(vector, "message"), at_micros(micros_field(vector, "timestamp")));
  EXPECT_TRUE(timed) << timed.error().text();
  if (!timed) return computed;
  auto envelope = make_authenticated_message(*timed, config_with_psk(text_field(vector, "psk")));
  EXPECT_TRUE(envelope) << envelope.error().text();
  if (!envelope) return computed;
  auto wire = write_authenticated_message(*envelope);
  EXPECT_TRUE(wire) << wire.error().text();
  computed["messageWithTime"] = envelope->MessageWithTime;
  computed["mac"] = envelope->MAC;
  computed["envelope"] = wire ? *wire : std::string();
  return computed;
}

// The vector with its outcome as grenlow's offer intake judges it: the
// check that refuses it (read, verify, time) or "accepted" and the message.
json::object opening_outputs(const json::object& vector) {
  json::object computed = vector;
  computed.erase("outcome");
  computed.erase("message");
  std::optional<std::uint64_t> tolerance;
  if (const json::value* seconds = vector.if_contains("toleranceSeconds")) {
    boost::system::error_code error;
    tolerance = seconds->to_number<std::uint64_t>(error);
    EXPECT_FALSE(error) << "toleranceSeconds: " << error.message();
  }
  const auto config = config_with_psk(text_field(vector, "psk"), tolerance);
  const auto outcome = [&]() -> std::string {
    auto envelope = read_authenticated_message(text_field(vector, "envelope"));
    if (!envelope) return "read";
    auto verified = verify_authenticated_message(*envelope, config);
    EXPECT_TRUE(verified) << verified.error().text();
    if (!verified || !*verified) return "verify";
    auto checked = check_message_time(**verified, config, at_micros(micros_field(vector, "now")));
    EXPECT_TRUE(checked) << checked.error().text();
    if (!checked || !*checked) return "time";
    computed["message"] = **checked;
    return "accepted";
  }();
  computed["outcome"] = outcome;
  return computed;
}

// Top-level keys one a line, each vector on a line of its own.
std::string vectors_layout(const json::object& document) {
  std::string out = "{";
  for (const auto& [key, value] : document) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    out += json::serialize(json::value(key)) + ": ";
    const json::array* vectors = value.if_array();
    if (vectors == nullptr) {
      out += json::serialize(value);
      continue;
    }
    out += "[";
    for (const json::value& vector : *vectors)
      out += (&vector == vectors->begin() ? "\n    " : ",\n    ") + json::serialize(vector);
    out += "\n  ]";
  }
  return out + "\n}\n";
}

TEST(EnvelopeVectors, SealAndOpenAsTheSharedFixtureSays) {
  const char* write_flag = std::getenv("GRENLOW_WRITE_ENVELOPE_VECTORS");
  const bool writing = write_flag != nullptr && std::string_view(write_flag) == "1";
  std::ifstream file(vectors_path(), std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << vectors_path();
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  json::value document = json::parse(text.str(), error);
  ASSERT_FALSE(error) << vectors_path() << ": " << error.message();
  ASSERT_TRUE(document.is_object());
  const struct {
    std::string_view section;
    json::object (*outputs)(const json::object&);
  } sections[] = {{"sealing", &sealing_outputs}, {"opening", &opening_outputs}};
  std::size_t count = 0;
  for (const auto& [section, outputs] : sections) {
    json::value* vectors = document.get_object().if_contains(section);
    ASSERT_TRUE(vectors != nullptr && vectors->is_array() && !vectors->get_array().empty()) << section;
    for (json::value& vector : vectors->get_array()) {
      ASSERT_TRUE(vector.is_object()) << section;
      SCOPED_TRACE(std::string(section) + ": " + text_field(vector.get_object(), "name"));
      json::value computed = outputs(vector.get_object());
      if (writing) {
        vector = std::move(computed);
      } else {
        EXPECT_EQ(vector, computed);
      }
      ++count;
    }
  }
  if (writing) {
    std::ofstream out(vectors_path(), std::ios::binary | std::ios::trunc);
    out << vectors_layout(document.get_object());
    ASSERT_TRUE(out.flush()) << "cannot write " << vectors_path();
    GTEST_SKIP() << "wrote the outputs of " << count << " vectors to " << vectors_path();
  }
}

}  // namespace
}  // namespace osprel
