// A check of the configuration text before the TOML reader sees it: refuses
// the characters and shapes on which the reader Debian 12 ships (toml++
// 3.3.0) has undefined behaviour or fails an internal assertion.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace osprel {

// Refuses, with "TOML parse error at line L column C: ...":
// - outside strings and comments, any of U+00A1-U+0499, U+2C5E-U+3057 (but
//   U+3000) and U+FB26-U+FEFE, none of which TOML allows there;
// - in a multi-line basic string, such a character right after a backslash
//   or as the first character after a line-ending backslash's whitespace
//   (valid TOML, but written as \uXXXX it means the same);
// - a table header whose key starts with anything but a bare-key character
//   or a quote ("[=", "[[[a]]]");
// - an array element that starts with "}", U+0085, U+2028 or U+2029;
// - a date followed by "T" and anything but a digit, or by a space, one
//   digit and the end of the value;
// - text that is not UTF-8.
// Any other character inside strings and comments passes.
[[nodiscard]] base::Status check_toml_text(std::string_view text);

}  // namespace osprel
