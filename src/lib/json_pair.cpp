// Strict reader and exact writer of the two-string-field JSON records.
#include "lib/json_pair.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "lib/encoding.hpp"

namespace osprel {
namespace {

// Turns a record of two string fields into JSON text and back. For reading, the whole text is
// first checked as UTF-8, then one Reader walks it by recursive descent, its methods sharing the
// cursor pos_. The two known fields are decoded and kept, while values under other keys go through
// the skip_ methods, which check the grammar and drop the result. The first error ends the parse
// and travels up unchanged, its line and column taken from pos_ when it was made. Writing sends
// names and values alike through append_json_string.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Picks the length from the value, then spreads its bits, the highest in the lead byte and six in
// each byte after it. 0x20ac takes the three-byte branch: 0xe0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2c,
// so e2 82 ac. Surrogate values are not tested here, because read_unicode_escape has already
// joined or refused them.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    // Shifts bind tighter than the bitwise or: 0xe9 gives 0xc0 | 0x3 and 0x80 | 0x29, the bytes c3
    // a9.
    out += static_cast<char>(0xc0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// Narrower than std::isspace, which would also accept form feed and vertical tab.
bool is_json_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// One pass over the text; every method leaves pos_ after what it consumed.
class Reader {
 public:
  // Holds a view and a reference, so the text and the field names must outlive the reader. The
  // returned pair owns its strings.
  Reader(std::string_view text, const JsonPairFields& fields) : text_(text), fields_(fields) {}

  base::Result<JsonPair> read_record() {
    skip_whitespace();
    // Both forms return through the lambda, so the check for trailing bytes below is written once.
    base::Result<JsonPair> pair = [&]() -> base::Result<JsonPair> {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() == '{') return read_object();
      if (peek() == '[') return read_array();
      return error(std::string("invalid type: expected an object or an array for ") + std::string(fields_.record));
    }();
    // Returning here keeps the inner error; going on would replace it with "trailing characters"
    // at the same spot.
    if (!pair) return pair;
    skip_whitespace();
    if (!at_end()) return error("trailing characters");
    return pair;
  }

 private:
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  // Has no bounds check, so it may be called only while at_end() is false.
  [[nodiscard]] char peek() const noexcept { return text_[pos_]; }

  void skip_whitespace() noexcept {
    while (!at_end() && is_json_whitespace(peek())) ++pos_;
  }

  // "message at line L column C", C counting bytes of the line up to and
  // including the offending one (0 for an empty input).
  [[nodiscard]] tl::unexpected<base::Error> error(std::string message) const {
    // Clamped because pos_ may equal the size at the end of input; the column then names the last
    // byte, or 0 when the text is empty.
    const std::size_t end = std::min(pos_ + 1, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      // A line feed that is itself the offending byte still belongs to the line it ends, so only
      // those before it start a new line.
      if (text_[i] == '\n' && i + 1 < end) {
        ++line;
        line_start = i + 1;
      }
    }
    message += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    return base::fail(std::move(message));
  }

  [[nodiscard]] static std::string field_name(std::string_view name) {
    std::string quoted(1, '`');
    quoted += name;
    quoted += '`';
    return quoted;
  }

  // Skips whitespace before c but not after it. On a mismatch pos_ stays on the wrong byte, so the
  // error points there.
  base::Status expect(char c, const char* what) {
    skip_whitespace();
    if (at_end()) return error(std::string("EOF while parsing ") + what);
    if (peek() != c) return error(std::string("expected `") + c + "` in " + what);
    ++pos_;
    return {};
  }

  // The kind of value that starts here, empty when none can.
  [[nodiscard]] std::string kind_here() const {
    // Judged by the first byte alone, so even a broken literal such as "tru" is reported as a
    // boolean when a string was wanted.
    switch (peek()) {
      case '{':
        return "map";
      case '[':
        return "sequence";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        return is_digit(peek()) || peek() == '-' ? "number" : "";
    }
  }

  // A field value: it must be a JSON string.
  base::Result<std::string> read_field_value() {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    if (peek() != '"') {
      // Naming the kind separates valid JSON of the wrong type from bytes that cannot start a
      // value.
      const std::string kind = kind_here();
      if (kind.empty()) return error("expected value");
      return error("invalid type: " + kind + ", expected a string");
    }
    return read_string();
  }

  base::Result<JsonPair> read_object() {
    ++pos_;  // '{'
    std::optional<std::string> first;
    std::optional<std::string> second;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_whitespace();
        if (at_end()) return error("EOF while parsing an object");
        // A closing brace can only turn up here after a comma, since "{}" was handled before the
        // loop.
        if (peek() != '"') return error(peek() == '}' ? "trailing comma" : "key must be a string");
        auto key = read_string();
        if (!key) return tl::unexpected(key.error());
        if (auto colon = expect(':', "an object"); !colon) return tl::unexpected(colon.error());
        if (*key == fields_.first || *key == fields_.second) {
          const bool is_first = *key == fields_.first;
          auto& slot = is_first ? first : second;
          // Tested before the value is read, so a repeated field is refused whatever its second
          // value is. The optional, unlike an empty string, tells "seen" from "not seen".
          if (slot) return error("duplicate field " + field_name(*key));
          auto value = read_field_value();
          if (!value) return tl::unexpected(value.error());
          slot = std::move(*value);
        } else if (auto skipped = skip_value(1); !skipped) {
          return tl::unexpected(skipped.error());
        }
        skip_whitespace();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return error("expected `,` or `}`");
      }
    }
    // Checked only once the object has closed, as the fields may come in any order. The first
    // field is reported when both are missing.
    if (!first) return error("missing field " + field_name(fields_.first));
    if (!second) return error("missing field " + field_name(fields_.second));
    return JsonPair{std::move(*first), std::move(*second)};
  }

  base::Result<JsonPair> read_array() {
    ++pos_;  // '['
    const auto length_error = [&](std::size_t count) {
      return error("invalid length " + std::to_string(count) + ", expected " + std::string(fields_.record) +
                   " with 2 elements");
    };
    skip_whitespace();
    // Tested before reading a value, so "[]" reports its length rather than "expected value".
    if (!at_end() && peek() == ']') return length_error(0);
    auto first = read_field_value();
    if (!first) return tl::unexpected(first.error());
    skip_whitespace();
    // Comes before expect(), which would call "[\"x\"]" a missing comma instead of an array of
    // length 1.
    if (!at_end() && peek() == ']') return length_error(1);
    if (auto comma = expect(',', "an array"); !comma) return tl::unexpected(comma.error());
    auto second = read_field_value();
    if (!second) return tl::unexpected(second.error());
    skip_whitespace();
    if (at_end()) return error("EOF while parsing an array");
    // Any comma after the second value is refused here, whether a third value follows it or not.
    if (peek() == ',') return error("trailing characters: more than 2 elements");
    if (peek() != ']') return error("expected `,` or `]`");
    ++pos_;
    return JsonPair{std::move(*first), std::move(*second)};
  }

  // Any JSON value, checked and dropped. depth counts the containers around
  // it, the record's own included.
  base::Status skip_value(std::size_t depth) {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
      case '"': {
        auto text = read_string();
        if (!text) return tl::unexpected(text.error());
        return {};
      }
      case '{':
      case '[':
        // Only containers add depth. skip_container passes the same depth back to skip_value for
        // its members, so siblings do not add up.
        return skip_container(depth + 1);
      case 't':
        return skip_literal("true");
      case 'f':
        return skip_literal("false");
      case 'n':
        return skip_literal("null");
      default:
        if (peek() == '-' || is_digit(peek())) return skip_number();
        return error("expected value");
    }
  }

  base::Status skip_container(std::size_t depth) {
    // Checked before the bracket is consumed or any member is read, which bounds the recursion
    // between skip_value and skip_container. At depth 129 even an empty container is refused.
    if (depth > kMaxJsonDepth) return error("recursion limit exceeded");
    const bool object = peek() == '{';
    const char close = object ? '}' : ']';
    const char* what = object ? "an object" : "an array";
    ++pos_;
    skip_whitespace();
    // Handling the empty container here means that a closing bracket met at the start of a loop
    // pass must follow a comma.
    if (!at_end() && peek() == close) {
      ++pos_;
      return {};
    }
    while (true) {
      if (object) {
        skip_whitespace();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() != '"') return error(peek() == '}' ? "trailing comma" : "key must be a string");
        // The decoded key is dropped at once, so repeated keys inside skipped objects are
        // accepted.
        if (auto key = read_string(); !key) return tl::unexpected(key.error());
        if (auto colon = expect(':', what); !colon) return colon;
      }
      skip_whitespace();
      if (!object && !at_end() && peek() == ']') return error("trailing comma");
      if (auto value = skip_value(depth); !value) return value;
      skip_whitespace();
      if (at_end()) return error(std::string("EOF while parsing ") + what);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return {};
      }
      return error(std::string("expected `,` or `") + close + "`");
    }
  }

  base::Status skip_literal(std::string_view literal) {
    // Near the end substr() yields a shorter view, which compares unequal, so no separate length
    // check is needed. pos_ moves only on a match.
    if (text_.substr(pos_, literal.size()) != literal) return error("expected value");
    pos_ += literal.size();
    return {};
  }

  // RFC 8259 §6: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  base::Status skip_number() {
    // Stops at the first byte that cannot continue the number and leaves it to the caller: in "[1
    // 2]" the 1 is accepted and the array loop then refuses the 2.
    if (peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return error("invalid number");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone, so "01" fails here while "0", "0.5" and "0e1" go on.
      if (!at_end() && is_digit(peek())) return error("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return {};
  }

  // Reads exactly four digits of either case, so the result is at most 0xffff. A bad digit is not
  // consumed and becomes the error position.
  base::Result<std::uint32_t> read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return error("invalid escape");
      }
      // Each digit moves the earlier ones up four bits: "20AC" gives 0x2, 0x20, 0x20a, 0x20ac.
      value = value << 4 | digit;
      ++pos_;
    }
    return value;
  }

  // After "\u": one code point, joining a UTF-16 surrogate pair.
  base::Result<std::uint32_t> read_unicode_escape() {
    auto unit = read_hex4();
    if (!unit) return unit;
    if (*unit >= 0xdc00 && *unit <= 0xdfff) return error("lone trailing surrogate in hex escape");
    // Outside both surrogate ranges the unit is already the code point.
    if (*unit < 0xd800 || *unit > 0xdbff) return unit;
    // pos_ never passes the end of the text, so substr() cannot throw; at the end it returns an
    // empty view and the pair is refused.
    if (text_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return low;
    if (*low < 0xdc00 || *low > 0xdfff) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits above 0x10000. For d834 dd1e: 0x34 << 10 is 0xd000, or 0x11e is
    // 0xd11e, plus 0x10000 is 0x1d11e.
    return 0x10000 + ((*unit - 0xd800) << 10 | (*low - 0xdc00));
  }

  // At the opening quotation mark; the text is already known to be UTF-8.
  base::Result<std::string> read_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      // c has passed all three tests that stop the run, so the run holds at least one byte and the
      // outer loop always advances.
      if (c != '\\') {
        // Copy the plain run up to the next quote, backslash or control byte.
        const std::size_t start = pos_;
        while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++pos_;
        out.append(text_.substr(start, pos_ - start));
        continue;
      }
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      const char escape = peek();
      ++pos_;
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto code_point = read_unicode_escape();
          if (!code_point) return tl::unexpected(code_point.error());
          append_utf8(out, *code_point);
          break;
        }
        default:
          // Steps back so that the error points at the unknown escape letter, not at the byte
          // after it.
          --pos_;
          return error("invalid escape");
      }
    }
  }

  std::string_view text_;
  const JsonPairFields& fields_;
  // Index of the next unread byte, never above text_.size(). It only moves forward, except for the
  // one-byte step back on an unknown escape.
  std::size_t pos_ = 0;
};

}  // namespace

base::Status append_json_string(std::string& out, std::string_view text) {
  // Must come before the first change to out, so that a refused text leaves it as it was.
  if (auto utf8 = check_utf8(text); !utf8) return utf8;
  // Room for the text and its two quotation marks; escapes make the string longer and may still
  // cause it to grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[static_cast<unsigned char>(c) >> 4];
          out += kHexDigits[static_cast<unsigned char>(c) & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return {};
}

base::Result<std::string> write_json_pair(const JsonPairFields& fields, std::string_view first,
                                          std::string_view second) {
  std::string out;
  // The braces, colons, comma and eight quotation marks take 13 bytes, so text without escapes
  // fits in what is reserved.
  out.reserve(fields.first.size() + fields.second.size() + first.size() + second.size() + 16);
  out += '{';
  if (auto s = append_json_string(out, fields.first); !s) return tl::unexpected(s.error());
  out += ':';
  // A bad value is reported under its field's name, so the caller can tell which of the two
  // failed.
  if (auto s = append_json_string(out, first); !s) return base::fail(fields.first, s.error());
  out += ',';
  if (auto s = append_json_string(out, fields.second); !s) return tl::unexpected(s.error());
  out += ':';
  if (auto s = append_json_string(out, second); !s) return base::fail(fields.second, s.error());
  out += '}';
  return out;
}

base::Result<JsonPair> read_json_pair(std::string_view text, const JsonPairFields& fields) {
  // Done once for the whole text, skipped values included, which lets read_string copy plain runs
  // without checking them again.
  if (auto utf8 = check_utf8(text); !utf8) return tl::unexpected(utf8.error());
  return Reader(text, fields).read_record();
}

}  // namespace osprel
