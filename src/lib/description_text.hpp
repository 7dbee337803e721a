// The text form in which offers and answers travel: base64 (RFC 4648,
// padded) of the session description's compact JSON {"type":"...","sdp":"..."}.
// The type is carried as text here; the stack's RTCSdpType names it.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "lib/json_pair.hpp"

namespace osprel {

inline constexpr JsonPairFields kDescriptionFields{"RTCSessionDescription", "type", "sdp"};

// Fails only when the SDP (or the type) is not UTF-8.
[[nodiscard]] base::Result<std::string> encode_description_text(std::string_view type, std::string_view sdp);

// Which layer of the text was at fault: the base64 (or the UTF-8 inside it),
// or the JSON form.
enum class DescriptionTextLayer { Base64, Json };

struct DescriptionTextError {
  DescriptionTextLayer layer = DescriptionTextLayer::Base64;
  base::Error cause;
};

// The pair is {type, sdp}; the type is not judged here.
[[nodiscard]] tl::expected<JsonPair, DescriptionTextError> decode_description_text(std::string_view text);

}  // namespace osprel
