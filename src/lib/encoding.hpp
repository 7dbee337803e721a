// Byte-to-text codecs of the signaling texts: base64 (RFC 4648 §4, standard
// alphabet, padded, strictly decoded), lower-case hexadecimal, and the strict
// UTF-8 check that every text read from outside passes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace osprel {

// RFC 4648 §4 base64, "=" padded, in one piece (no line breaks).
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet followed by exactly the padding
// the canonical encoding has. Refused: a length that is not a multiple of
// four, a missing, surplus or inner "=", any other character (whitespace
// included) and a last symbol whose unused low bits are not zero. The empty
// text decodes to zero bytes. The decoded bytes are returned in a string.
[[nodiscard]] base::Result<std::string> base64_decode(std::string_view text);

// Two lower-case digits per byte, high nibble first.
[[nodiscard]] std::string hex_encode(std::span<const unsigned char> bytes);

// Pairs of digits 0-9, a-f, A-F; nothing else, no prefix, no spaces.
[[nodiscard]] base::Result<std::vector<unsigned char>> hex_decode(std::string_view text);

// Where a text stops being UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
struct Utf8Fault {
  std::size_t index = 0;              // offset of the first byte of the bad sequence
  std::optional<std::size_t> length;  // bytes of the bad sequence; none when the text ends inside it
};

[[nodiscard]] std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept;

// Ok for valid UTF-8; otherwise "invalid utf-8 sequence of N bytes from index
// I" or "incomplete utf-8 byte sequence from index I".
[[nodiscard]] base::Status check_utf8(std::string_view text);

}  // namespace osprel
