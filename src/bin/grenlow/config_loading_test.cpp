// Loading the configuration: reading the file, every key's type errors, the
// exact texts, and the TOML forms the file may use.
#include "config_loading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace grenlow {
namespace {

constexpr std::string_view kMinimal = "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\n";

std::string with(std::string_view extra) {
  return std::string(kMinimal) + std::string(extra) + "\n";
}

// A directory of its own for files and FIFOs, removed at the end.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "grenlow-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_with(std::string_view content) {
    auto path = (dir_ / "grenlow.toml").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFiles, ReadErrorsAreErrorValuesWithTheSystemsText) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", (dir_ / "absent.toml").string(), "No such file or directory (os error 2)"},
      {"directory", dir_.string(), "Is a directory (os error 21)"},
      // Opens, then every read fails: the error comes after a successful open.
      {"read fails after open", "/proc/self/mem", "Input/output error (os error 5)"},
      {"endless device", "/dev/zero", "File too large (os error 27)"},
      {"not UTF-8", file_with("Type = \"\xff\"\n"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = read_config_file(c.path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.expected);
  }
}

TEST_F(ConfigFiles, WholeFileIsReadAcrossManyReads) {
  std::string content;
  while (content.size() < std::size_t{300} * 1024) {
    content += "# a comment line of the configuration with \xc3\xa9 in it\n";
  }
  const auto text = read_config_file(file_with(content));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, content);
}

TEST_F(ConfigFiles, FifoIsReadUntilItsWriterCloses) {
  const auto path = (dir_ / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (const std::string parts : {"", "Type = \"UDP\"\n|WebRTCMode = \"Offer\"\n"}) {
    SCOPED_TRACE(parts.empty() ? "writer closes at once" : "writer writes twice");
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::size_t from = 0;
      while (from < parts.size()) {
        const auto bar = std::min(parts.find('|', from), parts.size());
        EXPECT_EQ(::write(fd, parts.data() + from, bar - from), static_cast<ssize_t>(bar - from));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        from = bar + 1;
      }
      ::close(fd);
    });
    const auto text = read_config_file(path);
    writer.join();
    ASSERT_TRUE(text) << text.error().text();
    std::string expected = parts;
    std::erase(expected, '|');
    EXPECT_EQ(*text, expected);
  }
}

TEST(ConfigLoading, MinimalFileLoadsWithEveryOptionalKeyAbsent) {
  const auto config = load_config(kMinimal);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Type, "UDP");
  EXPECT_EQ(config->WebRTCMode, "Accept");
  EXPECT_TRUE(config->ICEServers.empty());
  EXPECT_FALSE(config->Address);
  EXPECT_FALSE(config->PinnedCores);
  EXPECT_FALSE(config->TimeoutCountMax);
  EXPECT_FALSE(config->OfferWaitSeconds);
  EXPECT_FALSE(config->PublishSessionId);
  EXPECT_FALSE(config->SessionId);
}

TEST(ConfigLoading, FullFileLoadsEveryField) {
  const auto config = load_config(R"(
# comments and key order are free
PinnedCores = [0, 1, 2, 3, 4]
Type = "UDP"
WebRTCMode = "Accept"
Address = "127.0.0.1"
Port = "5000"
Ordered = false
ConHost = true
Publish = true
PublishType = "ws"
PublishEndpoint = "wss://relay.example/x"
PublishAuthType = "Bearer"
PublishAuthUser = "token"
PublishAuthPass = "pass"
PeerAuthType = "PSK"
PeerPSK = ""
nsTimeout = 5
sTimeTolerance = 30
TimeoutCountMax = 0
ICEListenAddressPort = "0.0.0.0:0"
OfferWaitSeconds = 0
PublishSessionId = true
SomethingElse = { nested = [1, "two"] }
ICEServers = [ { URLs = ["stun:stun.example:3478"] }, { URLs = ["turn:t.example"], Username = "u", Credential = "c", Extra = 1 } ]
)");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Port, "5000");
  EXPECT_EQ(config->ConHost, true);
  EXPECT_EQ(config->PeerPSK, osprel::Secret(""));
  EXPECT_EQ(config->TimeoutCountMax, 0U);
  EXPECT_EQ(config->OfferWaitSeconds, 0U);
  EXPECT_EQ(config->PublishSessionId, true);
  EXPECT_FALSE(config->SessionId);  // made by the run, never read from the file
  EXPECT_EQ(config->PinnedCores, (std::array<std::size_t, 4>{0, 1, 2, 3}));
  ASSERT_EQ(config->ICEServers.size(), 2U);
  EXPECT_EQ(config->ICEServers[0].URLs, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_FALSE(config->ICEServers[0].Username);
  EXPECT_EQ(config->ICEServers[1].Username, "u");
  EXPECT_EQ(config->ICEServers[1].Credential, osprel::Secret("c"));
}

TEST(ConfigLoading, ArrayOfTablesFormAndByteOrderMark) {
  const auto config = load_config(
      "\xEF\xBB\xBFType = \"UDP\"\nWebRTCMode = \"Accept\"\n"
      "[[ICEServers]]\nURLs = [\"stun:a\"]\n[[ICEServers]]\nURLs = [\"stun:b\", \"stun:c\"]\n");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->ICEServers.size(), 2U);
  EXPECT_EQ(config->ICEServers[1].URLs.size(), 2U);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string expected_prefix;

  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigLoadingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigLoadingErrors, ReportsTheExactText) {
  const auto config = load_config(GetParam().text);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().text().starts_with(GetParam().expected_prefix)) << config.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoadingErrors,
    ::testing::Values(
        ErrorCase{"TypeMissing", "WebRTCMode = \"Accept\"\nICEServers = []\n", "missing field `Type`"},
        ErrorCase{"TypeInLowerCaseIsAnotherKey", "type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\n",
                  "missing field `Type`"},
        ErrorCase{"ModeMissing", "Type = \"UDP\"\nICEServers = []\n", "missing field `WebRTCMode`"},
        ErrorCase{"ServersMissing", "Type = \"UDP\"\nWebRTCMode = \"Accept\"\n", "missing field `ICEServers`"},
        ErrorCase{"PortAsInteger", with("Port = 5000"), "invalid type: integer `5000`, expected a string"},
        ErrorCase{"TypeAsBoolean", "Type = true\nWebRTCMode = \"Accept\"\nICEServers = []\n",
                  "invalid type: boolean `true`, expected a string"},
        ErrorCase{"ConHostAsString", with("ConHost = \"yes\""), "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"TimeoutNegative", with("TimeoutCountMax = -1"), "invalid value: integer `-1`, expected u64"},
        ErrorCase{"TimeoutFloat", with("TimeoutCountMax = 2.0"), "invalid type: floating point `2.0`, expected u64"},
        ErrorCase{"OfferWaitNegative", with("OfferWaitSeconds = -5"), "invalid value: integer `-5`, expected u64"},
        ErrorCase{"OfferWaitString", with("OfferWaitSeconds = \"60\""), "invalid type: string \"60\", expected u64"},
        ErrorCase{"SessionIdFlagString", with("PublishSessionId = \"yes\""),
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"NsTimeoutString", with("nsTimeout = \"5\""), "invalid type: string \"5\", expected u64"},
        ErrorCase{"ToleranceBoolean", with("sTimeTolerance = false"), "invalid type: boolean `false`, expected u64"},
        ErrorCase{"PinnedCoresThree", with("PinnedCores = [0, 1, 2]"),
                  "invalid length 3, expected an array of length 4"},
        ErrorCase{"PinnedCoresNotArray", with("PinnedCores = 1"),
                  "invalid type: integer `1`, expected an array of length 4"},
        ErrorCase{"PinnedCoreNegative", with("PinnedCores = [0, -1, 2, 3]"),
                  "invalid value: integer `-1`, expected usize"},
        ErrorCase{"PinnedCoreString", with("PinnedCores = [0, \"1\", 2, 3]"),
                  "invalid type: string \"1\", expected usize"},
        ErrorCase{"OrderedString", with("Ordered = \"no\""), "invalid type: string \"no\", expected a boolean"},
        ErrorCase{"ListenAddressInteger", with("ICEListenAddressPort = 1"),
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"ServersNotArray", "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = 1\n",
                  "invalid type: integer `1`, expected a sequence"},
        ErrorCase{"ServerNotTable", "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [\"stun:x\"]\n",
                  "invalid type: string \"stun:x\", expected struct ICEServer"},
        ErrorCase{"ServerUrlsMisspelled",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ Urls = [\"stun:x\"] }]\n",
                  "missing field `URLs`"},
        ErrorCase{"ServerUrlsNotArray",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = \"stun:x\" }]\n",
                  "invalid type: string \"stun:x\", expected a sequence"},
        ErrorCase{"ServerUsernameInteger",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = [], Username = 1 }]\n",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"DuplicateKey", "Type = \"UDP\"\nType = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\n",
                  "TOML parse error at line 2"},
        ErrorCase{"ServersInBothForms",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\n[[ICEServers]]\nURLs = []\n",
                  "TOML parse error"},
        ErrorCase{"NotToml", "Type = \n", "TOML parse error at line 1"},
        // Values that reach C functions, which would stop at the NUL.
        ErrorCase{"AddressWithNul", with("Address = \"127.0.0.1\\u0000junk\""),
                  "invalid value: string \"127.0.0.1\\x00junk\", expected a string without NUL for key `Address` "
                  "at line 4 column 11"},
        ErrorCase{"PortWithNul", with("Port = \"5000\\u0000\""),
                  "invalid value: string \"5000\\x00\", expected a string without NUL for key `Port`"},
        ErrorCase{"ListenAddressWithNul", with("ICEListenAddressPort = \"0.0.0.0\\u0000:0\""),
                  "invalid value: string \"0.0.0.0\\x00:0\", expected a string without NUL for key "
                  "`ICEListenAddressPort`"},
        ErrorCase{"EndpointWithNul", with("PublishEndpoint = \"wss://relay\\u0000.example/\""),
                  "invalid value: string \"wss://relay\\x00.example/\", expected a string without NUL for key "
                  "`PublishEndpoint`"},
        ErrorCase{"ServerUrlWithNul",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = [\"stun:192.0.2.1\\u0000x\"] }]\n",
                  "invalid value: string \"stun:192.0.2.1\\x00x\", expected a string without NUL for key `URLs`"},
        ErrorCase{"ServerUsernameWithNul",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = [], Username = \"u\\u0000\" }]\n",
                  "invalid value: string \"u\\x00\", expected a string without NUL for key `Username`"},
        ErrorCase{"ServerCredentialWithNulIsNotShown",
                  "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = [{ URLs = [], Credential = \"pw\\u0000\" }]\n",
                  "invalid value: string, expected a string without NUL for key `Credential` at line 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The TOML reader (toml++ 3.3.0) reaches __builtin_unreachable on these code
// points wherever it tests for whitespace, and fails assertions on a few
// shapes; none of them may reach it. These run clean under UBSan and with
// assertions on, or the test binary aborts.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

std::string replace_all(std::string text, std::string_view mark, const std::string& with) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

// Each range's first and last code point (and both sides of U+3000), at
// places outside strings and comments and inside them. "@" marks the place.
TEST(ConfigLoadingHostileText, CodePointsTheReaderCannotTestAreRefusedOutsideStringsOnly) {
  const char32_t unsafe[] = {0xA1, 0x499, 0x2C5E, 0x2FFF, 0x3001, 0x3057, 0xFB26, 0xFEFE};
  const char* outside[] = {
      "@",           "a@ = 1\n",     "a = @\n",      "a = 1@\n",         "a = 1 @\n",     "a = 1979-05-27@\n",
      "a = true@\n", "a = [1, @]\n", "a = [1@]\n",   "a = { b = 1@ }\n", "[t. @]\n",      "[t@]\n",
      "[[t]]@\n",    "a.@ = 1\n",    "a = \"s\"@\n", "a = 1 # c\n@\n",   "a = 12\"@\"\n",
  };
  const char* inside[] = {
      "a = \"@\"\n",
      "a = '@'\n",
      "a = \"\"\"@\"\"\"\n",
      "a = '''\n@\n'''\n",
      "a = \"\\\\@\"\n",
      "a = 1 # @\n",
      "# @\n",
      "\"@\" = 1\n",
      "[\"@\"]\na = 1\n",
      "a = [\"@\", 1]\n",
      "a = { b = '@' }\n",
      "a = \"\"\"x\\\n  y@\"\"\"\n",
      "a = '''\\\n  @'''\n",
  };
  for (const char32_t c : unsafe) {
    const auto name = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    for (const char* text : outside) {
      SCOPED_TRACE(name + " outside: " + text);
      const auto config = load_config(replace_all(text, "@", utf8(c)));
      ASSERT_FALSE(config);
      EXPECT_THAT(config.error().text(),
                  testing::AllOf(testing::StartsWith("TOML parse error at line "),
                                 testing::EndsWith(": unexpected character " + name + " outside a string or comment")));
    }
    for (const char* text : inside) {
      SCOPED_TRACE(name + " inside: " + text);
      const auto config = load_config(std::string(kMinimal) + replace_all(text, "@", utf8(c)));
      EXPECT_TRUE(config) << config.error().text();
    }
    SCOPED_TRACE(name + " in a multi-line basic string");
    const auto escaped = load_config("a = \"\"\"\\" + utf8(c) + "\"\"\"\n");
    ASSERT_FALSE(escaped);
    EXPECT_THAT(escaped.error().text(), testing::HasSubstr("unexpected character " + name + " after a backslash"));
    const auto continued = load_config("a = \"\"\"x\\\n \t\n  " + utf8(c) + "\"\"\"\n");
    ASSERT_FALSE(continued);
    EXPECT_THAT(continued.error().text(),
                testing::HasSubstr("TOML parse error at line 3 column 3: unexpected character " + name +
                                   " first after a line-ending backslash"));
  }
}

// Just outside the ranges the reader's own test is sound: its own message.
TEST(ConfigLoadingHostileText, NeighboursOfTheRangesAreLeftToTheReader) {
  for (const char32_t c : {0xA0, 0x49A, 0x2C5D, 0x3000, 0x3058, 0xFB25, 0xFEFF}) {
    const auto name = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    SCOPED_TRACE(name);
    const auto config = load_config("a = 1" + utf8(c) + "\n");
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().text(), testing::StartsWith("TOML parse error at line 1"));
    EXPECT_THAT(config.error().text(), testing::Not(testing::HasSubstr("unexpected character")));
    const auto in_string = load_config(std::string(kMinimal) + "a = \"\"\"\\\n  " + utf8(c) + "x\"\"\"\n");
    EXPECT_TRUE(in_string) << in_string.error().text();
  }
}

// The two files fuzzing found first, and each shape that fails one of the
// reader's assertions.
TEST(ConfigLoadingHostileText, FilesAndShapesThatBreakTheReaderAreRefusedWithAPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBB", "1 column 1: unexpected character U+FEFB outside a string or comment"},
      {"[=", "1 column 2: expected bare key starting character or string delimiter, saw '='"},
      {"[[[a]]]", "1 column 3: expected bare key starting character or string delimiter, saw '['"},
      {"[ \n", "1 column 3: expected bare key starting character or string delimiter, saw U+000A"},
      {"[[ .a]]", "1 column 4: expected bare key starting character or string delimiter, saw '.'"},
      {"a = [}]", "1 column 6: expected value, saw '}'"},
      {"a = [1,\n\xE2\x80\xA8]", "2 column 1: expected value, saw U+2028"},
      {"a = [\xC2\x85]", "1 column 6: expected value, saw U+0085"},
      {"a = 1979-05-27T:00", "1 column 5: expected a time after the date and 'T'"},
      {"a = 1979-05-27tz", "1 column 5: expected a time after the date and 'T'"},
      {"a = 1979-05-27 1 ", "1 column 5: expected a time of two-digit hours after the date and a space"},
      {"a = [1979-05-27 1,2]", "1 column 6: expected a time of two-digit hours after the date and a space"},
      {"a = 1979-'5-2a 9 #", "1 column 5: expected a time of two-digit hours after the date and a space"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto config = load_config(text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "TOML parse error at line " + expected);
  }
}

TEST(ConfigLoadingHostileText, NonAsciiInStringsCommentsAndKeysStillLoads) {
  const auto config = load_config(
      "# Konfiguration für den Tunnel ¡ 中文 \xEF\xBB\xBB\n"
      "Type = \"UDP\" # ünïcödé ¡\n"
      "WebRTCMode = 'Accept'\n"
      "\"clé\" = \"\"\"\n  Grüße ¡ \xD1\x8F \xE3\x80\x81\"\"\"\n"
      "Zeile = \"\"\"eins \\\n    zwei ü\"\"\"\n"
      "Literal = '''\n\xEF\xB9\x90 \\ ¡'''\n"
      "Dates = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00, 1979-05-27, 07:32:00]\n"
      "[[ICEServers]]\n"
      "URLs = [\"turn:ü.example\"] # ¡\n"
      "Username = \"Jürgen\"\n"
      "Credential = \"pässwörd\"\n");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->ICEServers.size(), 1U);
  EXPECT_EQ(config->ICEServers[0].URLs, std::vector<std::string>{"turn:ü.example"});
  EXPECT_EQ(config->ICEServers[0].Username, "Jürgen");
  EXPECT_EQ(config->ICEServers[0].Credential, osprel::Secret("pässwörd"));
}

TEST(ConfigLoading, ErrorsNameTheKeyAndPosition) {
  const auto config = load_config("Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\nPort = 7\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "invalid type: integer `7`, expected a string for key `Port` at line 4 column 8");
}

// The pre-shared key is HMAC key bytes, never handed to a C string API.
TEST(ConfigLoading, PreSharedKeyMayHoldAnyCharacter) {
  const auto config = load_config(with("PeerPSK = \"a\\u0000b\""));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->PeerPSK, osprel::Secret(std::string("a\0b", 3)));
}

TEST(ConfigLoading, DescriptionMasksEverySecret) {
  const auto secrets = load_config(
      "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nPeerPSK = \"psk-value\"\nPublishAuthUser = \"user-value\"\n"
      "PublishAuthPass = \"pass-value\"\n[[ICEServers]]\nURLs = [\"turn:x\"]\nUsername = \"ice-user\"\n"
      "Credential = \"cred-value\"\n");
  ASSERT_TRUE(secrets) << secrets.error().text();
  const auto text = describe_config(*secrets);
  for (const char* secret : {"psk-value", "user-value", "pass-value", "cred-value"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("ice-user"), std::string::npos);
  EXPECT_NE(text.find("turn:x"), std::string::npos);
}

}  // namespace
}  // namespace grenlow
