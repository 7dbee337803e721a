// Strict base64, hexadecimal and UTF-8 checking for the signaling texts.
#include "lib/encoding.hpp"

#include <array>
#include <cstdint>

namespace osprel {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xff;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_base64_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = make_base64_values();

constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte for an error text: printable ASCII quoted, anything else in hex.
std::string describe_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte <= 0x7e) {
    return std::string{'\'', c, '\''};
  }
  return std::string{'0', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0x0f]};
}

std::string at_offset(std::size_t offset) {
  return " at offset " + std::to_string(offset);
}

std::string unused_bits_error(std::string_view text, std::size_t offset) {
  return "invalid last symbol " + describe_byte(text[offset]) + at_offset(offset) + ": unused bits are not zero";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64Alphabet[group >> 18 & 0x3f];
    out += kBase64Alphabet[group >> 12 & 0x3f];
    out += kBase64Alphabet[group >> 6 & 0x3f];
    out += kBase64Alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = at(i) << 16;
    out += kBase64Alphabet[group >> 18 & 0x3f];
    out += kBase64Alphabet[group >> 12 & 0x3f];
    out += kPad;
    out += kPad;
  } else if (rest == 2) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8;
    out += kBase64Alphabet[group >> 18 & 0x3f];
    out += kBase64Alphabet[group >> 12 & 0x3f];
    out += kBase64Alphabet[group >> 6 & 0x3f];
    out += kPad;
  }
  return out;
}

base::Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return base::fail("invalid length " + std::to_string(text.size()) + ": not a multiple of 4");
  }
  // Only the last quantum may carry padding: "xx==" (one byte) or "xxx=" (two).
  std::size_t pad = 0;
  if (!text.empty() && text.back() == kPad) {
    pad = text[text.size() - 2] == kPad ? 2 : 1;
  }
  const std::size_t symbols = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(text[i])];
    if (value == kNotBase64) {
      if (text[i] == kPad) {
        return base::fail("invalid padding" + at_offset(i));
      }
      return base::fail("invalid character " + describe_byte(text[i]) + at_offset(i));
    }
    group = group << 6 | value;
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
    }
  }
  // RFC 4648 §3.5: the unused bits of the last symbol must be zero, so that
  // each byte string has exactly one encoding.
  if (pad == 2) {
    if ((group & 0x0f) != 0) {
      return base::fail(unused_bits_error(text, symbols - 1));
    }
    out += static_cast<char>(group >> 4 & 0xff);
  } else if (pad == 1) {
    if ((group & 0x03) != 0) {
      return base::fail(unused_bits_error(text, symbols - 1));
    }
    out += static_cast<char>(group >> 10 & 0xff);
    out += static_cast<char>(group >> 2 & 0xff);
  }
  return out;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

base::Result<std::vector<unsigned char>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return base::fail("odd number of hexadecimal digits: " + std::to_string(text.size()));
  }
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      const std::size_t bad = high < 0 ? i : i + 1;
      return base::fail("invalid hexadecimal character " + describe_byte(text[bad]) + at_offset(bad));
    }
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return out;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // RFC 3629 §4: the allowed range of the second byte depends on the lead
    // byte; that excludes overlong forms, surrogates and values past U+10FFFF.
    std::size_t need = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      need = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      need = 2;
      if (lead == 0xe0) second_min = 0xa0;
      if (lead == 0xed) second_max = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      need = 3;
      if (lead == 0xf0) second_min = 0x90;
      if (lead == 0xf4) second_max = 0x8f;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= text.size()) {
        return Utf8Fault{i, std::nullopt};
      }
      const unsigned char next = byte(i + k);
      const unsigned char min = k == 1 ? second_min : 0x80;
      const unsigned char max = k == 1 ? second_max : 0xbf;
      if (next < min || next > max) {
        return Utf8Fault{i, k};
      }
    }
    i += need + 1;
  }
  return std::nullopt;
}

base::Status check_utf8(std::string_view text) {
  const auto fault = find_utf8_fault(text);
  if (!fault) {
    return {};
  }
  if (!fault->length) {
    return base::fail("incomplete utf-8 byte sequence from index " + std::to_string(fault->index));
  }
  return base::fail("invalid utf-8 sequence of " + std::to_string(*fault->length) + " bytes from index " +
                    std::to_string(fault->index));
}

}  // namespace osprel
