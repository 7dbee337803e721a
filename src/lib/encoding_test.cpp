// Strict base64, hexadecimal and UTF-8 checking.
#include "lib/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace osprel {
namespace {

using namespace std::string_view_literals;

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

struct Base64Case {
  std::string_view bytes;
  std::string_view text;
};

TEST(Base64, EncodesAndDecodesExactly) {
  // RFC 4648 §10, plus the two last symbols of the alphabet.
  const Base64Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {"\x00\x00\x00"sv, "AAAA"},
      {"\xff\xff\xff", "////"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryAlignment) {
  const std::string bytes = all_bytes();
  for (std::size_t length = 0; length <= 6; ++length) {
    for (std::size_t start = 0; start + length <= bytes.size(); ++start) {
      const std::string piece = bytes.substr(start, length);
      auto decoded = base64_decode(base64_encode(piece));
      ASSERT_TRUE(decoded) << "start " << start << " length " << length;
      ASSERT_EQ(*decoded, piece) << "start " << start << " length " << length;
    }
  }
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

struct RefusalCase {
  std::string_view name;
  std::string_view text;
  std::string_view reason;  // part of the error text
};

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const RefusalCase cases[] = {
      {"unpadded one byte", "Zg", "invalid length 2"},
      {"unpadded two bytes", "Zm8", "invalid length 3"},
      {"one pad short", "Zg=", "invalid length 3"},
      {"surplus pad", "Zm9v=", "invalid length 5"},
      {"surplus quantum of pads", "Zm9v====", "invalid padding at offset 4"},
      {"three pads", "Z===", "invalid padding at offset 1"},
      {"only pads", "====", "invalid padding at offset 0"},
      {"pad inside the last quantum", "Zm=v", "invalid padding at offset 2"},
      {"padded quantum in the middle", "Zg==Zg==", "invalid padding at offset 2"},
      {"padded quantum first", "Zm8=Zm9v", "invalid padding at offset 3"},
      {"unused bits of 1-byte tail", "Zh==", "invalid last symbol 'h' at offset 1"},
      {"unused bits of 2-byte tail", "Zm9=", "invalid last symbol '9' at offset 2"},
      {"lowest unused bit of 2-byte tail", "Zm9vYmF=", "invalid last symbol 'F' at offset 6"},
      {"space inside", "Zm9 ", "invalid character 0x20 at offset 3"},
      {"leading space", " Zm9vYmFy", "invalid length 9"},
      {"leading space, aligned", "   Zm9vYmFy ", "invalid character 0x20 at offset 0"},
      {"trailing LF", "Zm9vYmFy\n", "invalid length 9"},
      {"CR LF inside", "Zm9v\r\nYmFy\r\n", "invalid character 0x0d at offset 4"},
      {"tab", "Zm9v\tYmE", "invalid character 0x09 at offset 4"},
      {"url-safe minus", "Zm-v", "invalid character '-' at offset 2"},
      {"url-safe underscore", "Zm_v", "invalid character '_' at offset 2"},
      {"non-ASCII byte", "Zm\xc3\xa9", "invalid character 0xc3 at offset 2"},
      {"NUL", "Zm9\0"sv, "invalid character 0x00 at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().text().find(c.reason), std::string::npos) << decoded.error().text();
  }
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const std::string bytes = all_bytes();
  const std::string text = hex_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(std::size_t{0x9a} * 2, 4), "9a9b");
  EXPECT_EQ(text.substr(508), "feff");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesUpperLowerAndMixedCase) {
  const struct {
    std::string_view text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"00FF", {0x00, 0xff}},
      {"aBcD", {0xab, 0xcd}},
      {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = hex_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Hex, RefusesOddLengthsAndForeignCharacters) {
  const RefusalCase cases[] = {
      {"odd", "abc", "odd number of hexadecimal digits: 3"},
      {"single", "a", "odd number"},
      {"prefix", "0x12", "invalid hexadecimal character 'x' at offset 1"},
      {"leading space", " 1", "invalid hexadecimal character 0x20 at offset 0"},
      {"trailing space", "12 3", "invalid hexadecimal character 0x20 at offset 2"},
      {"beyond f", "0g", "invalid hexadecimal character 'g' at offset 1"},
      {"sign", "+1", "invalid hexadecimal character '+' at offset 0"},
      {"non-ASCII", "\xc3\xa9", "invalid hexadecimal character 0xc3 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto decoded = hex_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().text().find(c.reason), std::string::npos) << decoded.error().text();
  }
}

TEST(Utf8, AcceptsEveryWellFormedBoundary) {
  const std::string_view cases[] = {
      "",
      "plain ASCII \x01\x7f",
      "\0"sv,
      "\xc2\x80",          // U+0080
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800
      "\xed\x9f\xbf",      // U+D7FF, last before the surrogates
      "\xee\x80\x80",      // U+E000, first after them
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(find_utf8_fault(text), std::nullopt);
    EXPECT_TRUE(check_utf8(text));
  }
}

TEST(Utf8, ReportsWhereAndHowLongTheBadSequenceIs) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::size_t index;
    std::optional<std::size_t> length;
  } cases[] = {
      {"lone continuation", "ab\x80", 2, 1},
      {"overlong two-byte C0", "\xc0\x80", 0, 1},
      {"overlong two-byte C1", "\xc1\xbf", 0, 1},
      {"overlong three-byte", "\xe0\x80\x80", 0, 1},
      {"overlong four-byte", "\xf0\x80\x80\x80", 0, 1},
      {"surrogate D800", "x\xed\xa0\x80", 1, 1},
      {"surrogate DFFF", "\xed\xbf\xbf", 0, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1},
      {"F5 lead", "\xf5\x80\x80\x80", 0, 1},
      {"FF", "\xff", 0, 1},
      {"missing third byte",
       "\xe2\x82"
       "a",
       0, 2},
      {"missing fourth byte",
       "\xf0\x9d\x84"
       "a",
       0, 3},
      {"text ends in a sequence", "ok\xe2\x82", 2, std::nullopt},
      {"text ends after a lead", "\xc3", 0, std::nullopt},
      {"Latin-1", "caf\xe9!", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto fault = find_utf8_fault(c.text);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->index, c.index);
    EXPECT_EQ(fault->length, c.length);
  }
}

TEST(Utf8, DescribesTheFault) {
  EXPECT_EQ(check_utf8("caf\xe9!").error().text(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(check_utf8("\xe2\x82"
                       "a")
                .error()
                .text(),
            "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(check_utf8("ok\xe2\x82").error().text(), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace osprel
