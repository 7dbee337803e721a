// The JSON form shared by the three signaling records (a session
// description, TimedMessage, HashAuthenticatedMessage): two string fields.
//
// Written: compact, {"<first>":"<value>","<second>":"<value>"}, with exactly
// the escapes \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for the other
// control characters; everything else, "/" and U+007F included, as plain
// UTF-8.
//
// Read (RFC 8259, strictly): optional whitespace (space, tab, LF, CR) around
// one value, nothing after it. The value is either an object holding both
// fields once each, in any order, with any other key skipped together with
// its value (which must still be valid JSON), or an array of exactly the two
// field values in field order. Field values must be strings; escapes are
// decoded, \uXXXX surrogate pairs joined, lone surrogates refused. Input that
// is not UTF-8 is refused. Nesting deeper than kMaxJsonDepth is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace osprel {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Field names of a record, in field order, and the record's name for errors.
struct JsonPairFields {
  std::string_view record;
  std::string_view first;
  std::string_view second;
};

struct JsonPair {
  std::string first;
  std::string second;

  friend bool operator==(const JsonPair&, const JsonPair&) = default;
};

// Appends text as a JSON string. Fails, appending nothing, when text is not UTF-8.
[[nodiscard]] base::Status append_json_string(std::string& out, std::string_view text);

// The compact object form. Fails when a value is not UTF-8.
[[nodiscard]] base::Result<std::string> write_json_pair(const JsonPairFields& fields, std::string_view first,
                                                        std::string_view second);

// Errors describe the fault and where it is ("... at line L column C").
[[nodiscard]] base::Result<JsonPair> read_json_pair(std::string_view text, const JsonPairFields& fields);

}  // namespace osprel
