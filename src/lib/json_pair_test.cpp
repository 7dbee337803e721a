// The two-field JSON records: exact writing, strict reading.
#include "lib/json_pair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace osprel {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Checks the record format from both sides: exact output bytes for the writer, and tables of
// accepted and refused texts for the reader. The tables run through a loop that labels each case
// with SCOPED_TRACE, so a failure names its row. One test joins the two halves by writing values
// and reading them back. All record tests share these short field names, which also appear in the
// expected error texts.
constexpr JsonPairFields kFields{"Record", "a", "b"};

// Puts all the openers before all the closers with nothing between them: nested("[", 2, "]") is
// "[[]]". With an object opener the innermost value is missing, which does not matter where the
// depth limit stops the reader first.
std::string nested(std::string_view open, std::size_t depth, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonPairWriter, WritesCompactObjectInFieldOrder) {
  auto text = write_json_pair(kFields, "x", "y");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"x","b":"y"})");
  // Empty values must still be written as fields, since the reader treats an absent field as an
  // error.
  auto empty = write_json_pair(kFields, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"a":"","b":""})");
}

TEST(JsonPairWriter, EscapesEveryControlCharacterExactly) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case 0x08:
        expected = R"(\b)";
        break;
      case 0x09:
        expected = R"(\t)";
        break;
      case 0x0a:
        expected = R"(\n)";
        break;
      case 0x0c:
        expected = R"(\f)";
        break;
      case 0x0d:
        expected = R"(\r)";
        break;
      default: {
        constexpr std::string_view kHex = "0123456789abcdef";
        expected = std::string(R"(\u00)") + kHex[c >> 4] + kHex[c & 0xf];
      }
    }
    SCOPED_TRACE(c);
    std::string out;
    // The explicit length of one matters for c == 0, which a C string would turn into empty text.
    ASSERT_TRUE(append_json_string(out, std::string(1, static_cast<char>(c))));
    EXPECT_EQ(out, "\"" + expected + "\"");
  }
}

// Pins down what must stay unescaped: the solidus, 0x7f and multi-byte UTF-8 pass through as they
// are. The last row shows that only the control bytes around "[0m" change.
TEST(JsonPairWriter, EscapesOnlyQuoteAndBackslashBesidesControls) {
  const struct {
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", R"("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n")"},
      {"\x1b[0m\x1f", R"("\u001b[0m\u001f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    std::string out;
    ASSERT_TRUE(append_json_string(out, c.text));
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonPairWriter, RefusesTextThatIsNotUtf8) {
  // Starts non-empty so the test can tell "nothing appended" from "cleared" and from a stray
  // opening quotation mark.
  std::string out = "kept";
  auto status = append_json_string(out, "caf\xe9");
  ASSERT_FALSE(status);
  EXPECT_EQ(out, "kept");
  auto text = write_json_pair(kFields, "ok", "caf\xe9!");
  ASSERT_FALSE(text);
  // The prefix is the name of the field whose value failed, and the index counts from the start of
  // that value, not of the JSON text: "caf" fills 0 to 2, so the bad byte is at 3.
  EXPECT_EQ(text.error().text(), "b: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(JsonPair, RoundTripsByteForByte) {
  std::string every_byte_text;
  // Starts at 1 because NUL has its own row, where the sv suffix keeps the NUL bytes at both ends.
  for (int c = 1; c < 0x80; ++c) every_byte_text += static_cast<char>(c);
  const std::string_view values[] = {
      "",
      "\0inner NUL\0"sv,
      "v=0\r\na=fingerprint:sha-256 AB:CD\r\n",
      "\"quoted\" \\back\\ /solidus/",
      "\xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf",
      every_byte_text,
  };
  for (const auto value : values) {
    // PrintToString escapes control bytes, so the trace stays readable for values that hold them.
    SCOPED_TRACE(testing::PrintToString(std::string(value)));
    auto text = write_json_pair(kFields, value, "second");
    ASSERT_TRUE(text) << text.error().text();
    auto pair = read_json_pair(*text, kFields);
    ASSERT_TRUE(pair) << pair.error().text();
    // Compares with the original value rather than with fixed JSON, so it holds only if writer
    // escapes and reader decoding are exact inverses for these values.
    EXPECT_EQ(pair->first, value);
    EXPECT_EQ(pair->second, "second");
  }
}

// One accepted text and the two decoded values it must give. They are std::string, so an expected
// value can hold a NUL when built with an explicit length, as the "escapes decoded" row does with
// its 10 bytes.
struct ReadCase {
  std::string_view name;
  std::string text;
  std::string first;
  std::string second;
};

// Besides key order and the array form, the rows cover what the reader must skip: unknown keys
// with any kind of value, even repeated ones. The limit row nests 127 arrays inside the record's
// object, which makes exactly 128 levels.
TEST(JsonPairReader, AcceptsObjectsInAnyKeyOrderAndTheArrayForm) {
  const ReadCase cases[] = {
      {"field order", R"({"a":"x","b":"y"})", "x", "y"},
      {"reversed order", R"({"b":"y","a":"x"})", "x", "y"},
      {"whitespace everywhere", " \t\r\n{ \"a\" :\t\"x\" ,\n\"b\"\r:\"y\" } \n\r\t", "x", "y"},
      {"array form", R"(["x","y"])", "x", "y"},
      {"array form with whitespace", "\n[ \"x\" ,\t\"y\" ]\n", "x", "y"},
      {"unknown key with nested object and array", R"({"c":{"d":[1,2,{"e":null}],"f":true},"a":"x","g":[],"b":"y"})",
       "x", "y"},
      {"unknown keys with every scalar kind",
       R"({"n":-1.5e+3,"m":0,"k":1E-2,"s":"str\"\u00e9","t":true,"f":false,"z":null,"o":{},"a":"x","b":"y"})", "x",
       "y"},
      {"unknown key repeated", R"({"c":1,"c":[2],"a":"x","b":"y"})", "x", "y"},
      {"keys compared case-sensitively", R"({"A":"no","a":"x","B":1,"b":"y"})", "x", "y"},
      {"key written with an escape", R"({"\u0061":"x","b":"y"})", "x", "y"},
      {"escapes decoded", R"({"a":"\"\\\/\b\f\n\r\t","b":"\u00e9\u20AC\ud834\udd1e\u0000"})", "\"\\/\b\f\n\r\t",
       std::string("\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\0", 10)},
      {"raw UTF-8 kept", "{\"a\":\"caf\xc3\xa9\",\"b\":\"\x7f\"}", "caf\xc3\xa9", "\x7f"},
      {"unknown value nested to the limit", R"({"c":)" + nested("[", kMaxJsonDepth - 1, "]") + R"(,"a":"x","b":"y"})",
       "x", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto pair = read_json_pair(c.text, kFields);
    // Stops at the first row that fails to parse, since the lines below dereference the result.
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(pair->first, c.first);
    EXPECT_EQ(pair->second, c.second);
  }
}

// The reason is matched as a substring, so most rows leave out the position and stay valid if the
// fault moves within the text.
struct RefuseCase {
  std::string_view name;
  std::string text;
  std::string_view reason;  // part of the error text
};

// Each row is meant to break one rule, and its reason shows that the intended check refused it
// rather than some other. The rows marked "skipped" put the fault under an unknown key, proving
// that dropped values are still checked. The row one past the limit has 128 arrays inside the
// object, so the innermost is at level 129. The rows with 100000 levels show that recursion ends
// at the limit, whatever the input's depth.
TEST(JsonPairReader, RefusesAnythingElse) {
  const RefuseCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n", "EOF while parsing a value"},
      {"string", R"("x")", "invalid type"},
      {"number", "42", "invalid type"},
      {"null", "null", "invalid type"},
      {"missing second", R"({"a":"x"})", "missing field `b`"},
      {"missing first", R"({"b":"y"})", "missing field `a`"},
      {"empty object", "{}", "missing field `a`"},
      {"first twice", R"({"a":"x","a":"x","b":"y"})", "duplicate field `a`"},
      {"second twice", R"({"a":"x","b":"y","b":"z"})", "duplicate field `b`"},
      {"number value", R"({"a":1,"b":"y"})", "invalid type: number, expected a string"},
      {"null value", R"({"a":"x","b":null})", "invalid type: null, expected a string"},
      {"array value", R"({"a":["x"],"b":"y"})", "invalid type: sequence, expected a string"},
      {"object value", R"({"a":{},"b":"y"})", "invalid type: map, expected a string"},
      {"boolean value", R"({"a":true,"b":"y"})", "invalid type: boolean, expected a string"},
      {"empty array", "[]", "invalid length 0"},
      {"array of one", R"(["x"])", "invalid length 1"},
      {"array of three", R"(["x","y","z"])", "more than 2 elements"},
      {"array with a number", R"(["x",1])", "invalid type: number"},
      {"array with trailing comma", R"(["x","y",])", "more than 2 elements"},
      {"trailing garbage", R"({"a":"x","b":"y"}x)", "trailing characters at line 1 column 18"},
      {"second value", R"({"a":"x","b":"y"} {})", "trailing characters"},
      {"trailing NUL", "{\"a\":\"x\",\"b\":\"y\"}\0"s, "trailing characters"},
      {"trailing comma", R"({"a":"x","b":"y",})", "trailing comma"},
      {"missing comma", R"({"a":"x" "b":"y"})", "expected `,` or `}`"},
      {"missing colon", R"({"a" "x","b":"y"})", "expected `:`"},
      {"unquoted key", R"({a:"x","b":"y"})", "key must be a string"},
      {"single quotes", R"({'a':'x','b':'y'})", "key must be a string"},
      {"unclosed object", R"({"a":"x","b":"y")", "EOF while parsing an object"},
      {"unclosed string", R"({"a":"x","b":"y)", "EOF while parsing a string"},
      {"form feed is no whitespace", "\f{\"a\":\"x\",\"b\":\"y\"}", "invalid type"},
      {"vertical tab after value", "{\"a\":\"x\",\"b\":\"y\"}\v", "trailing characters"},
      {"no-break space", "\xc2\xa0{\"a\":\"x\",\"b\":\"y\"}", "invalid type"},
      {"raw LF in string", "{\"a\":\"x\ny\",\"b\":\"y\"}", "control character"},
      {"raw tab in string", "{\"a\":\"x\ty\",\"b\":\"y\"}", "control character"},
      {"unknown escape", R"({"a":"\x","b":"y"})", "invalid escape"},
      {"short unicode escape", R"({"a":"\u12","b":"y"})", "invalid escape"},
      {"lone leading surrogate", R"({"a":"\ud800","b":"y"})", "lone leading surrogate"},
      {"leading surrogate then letter", R"({"a":"\ud800\u0041","b":"y"})", "lone leading surrogate"},
      {"lone trailing surrogate", R"({"a":"\udc00","b":"y"})", "lone trailing surrogate"},
      {"not UTF-8 in a field", "{\"a\":\"\xff\",\"b\":\"y\"}", "invalid utf-8"},
      {"not UTF-8 in a skipped value", "{\"c\":\"\xc3\",\"a\":\"x\",\"b\":\"y\"}", "utf-8"},
      {"skipped: trailing comma in array", R"({"c":[1,],"a":"x","b":"y"})", "trailing comma"},
      {"skipped: trailing comma in object", R"({"c":{"d":1,},"a":"x","b":"y"})", "trailing comma"},
      {"skipped: leading zero", R"({"c":01,"a":"x","b":"y"})", "invalid number"},
      {"skipped: bare minus", R"({"c":-,"a":"x","b":"y"})", "invalid number"},
      {"skipped: dot without digits", R"({"c":1.,"a":"x","b":"y"})", "invalid number"},
      {"skipped: leading dot", R"({"c":.5,"a":"x","b":"y"})", "expected value"},
      {"skipped: plus sign", R"({"c":+1,"a":"x","b":"y"})", "expected value"},
      {"skipped: empty exponent", R"({"c":1e,"a":"x","b":"y"})", "invalid number"},
      {"skipped: NaN", R"({"c":NaN,"a":"x","b":"y"})", "expected value"},
      {"skipped: truncated literal", R"({"c":tru,"a":"x","b":"y"})", "expected value"},
      {"skipped: capital literal", R"({"c":True,"a":"x","b":"y"})", "expected value"},
      {"skipped: key without value", R"({"c":{"d"},"a":"x","b":"y"})", "expected `:`"},
      {"skipped: missing comma in array", R"({"c":[1 2],"a":"x","b":"y"})", "expected `,` or `]`"},
      {"skipped: bad string", R"({"c":"\q","a":"x","b":"y"})", "invalid escape"},
      {"skipped: missing value", R"({"c":,"a":"x","b":"y"})", "expected value"},
      {"nesting one past the limit", R"({"c":)" + nested("[", kMaxJsonDepth, "]") + R"(,"a":"x","b":"y"})",
       "recursion limit exceeded"},
      {"deep nesting of objects", R"({"c":)" + nested(R"({"d":)", 100000, "}") + "}", "recursion limit exceeded"},
      {"deep nesting of arrays", R"({"c":)" + nested("[", 100000, "]") + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto pair = read_json_pair(c.text, kFields);
    // The streamed values are evaluated only when the assertion fails, that is, when the pair
    // exists and may be dereferenced.
    ASSERT_FALSE(pair) << pair->first << " / " << pair->second;
    // Prints the whole error on a mismatch, since the search result alone would not show what the
    // reader said.
    EXPECT_NE(pair.error().text().find(c.reason), std::string::npos) << pair.error().text();
  }
}

TEST(JsonPairReader, ErrorsTellLineAndColumn) {
  auto pair = read_json_pair("{\n  \"a\": 1\n}", kFields);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "invalid type: number, expected a string at line 2 column 8");
}

}  // namespace
}  // namespace osprel
