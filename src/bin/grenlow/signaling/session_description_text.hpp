// The offer and answer texts: base64 of a session description's JSON form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rtc/session_description.hpp"

namespace grenlow {

// Logs "Read offer: {offer}", then base64-decodes, checks UTF-8 and reads the
// JSON form. Errors carry the fatal texts "base64 conversion error" and
// "Error parsing the offer!".
[[nodiscard]] base::Result<rtc::RTCSessionDescription> decode_session_description(std::string_view offer_text);

// The answer text. Error: "Could not serialize the localDescription to JSON".
[[nodiscard]] base::Result<std::string> encode_session_description(const rtc::RTCSessionDescription& description);

}  // namespace grenlow
