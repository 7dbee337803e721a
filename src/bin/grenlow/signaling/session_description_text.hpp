// The offer and answer texts: base64 (RFC 4648, padded) of a session
// description's JSON form {"type":"...","sdp":"..."}, with the type spelled
// "offer", "pranswer", "answer", "rollback" or "Unspecified".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rtc/session_description.hpp"

namespace grenlow {

inline constexpr std::string_view kBase64ErrorText = "base64 conversion error";
inline constexpr std::string_view kOfferParseErrorText = "Error parsing the offer!";
inline constexpr std::string_view kAnswerSerializeErrorText = "Could not serialize the localDescription to JSON";

// Logs "Read offer: {offer}", then base64-decodes, checks UTF-8 and reads the
// JSON form. Errors carry the fatal texts "base64 conversion error" and
// "Error parsing the offer!", each followed by the cause. The type is not
// judged here beyond being one of the five names.
[[nodiscard]] base::Result<rtc::RTCSessionDescription> decode_session_description(std::string_view offer_text);

// The answer text. Error: "Could not serialize the localDescription to JSON".
[[nodiscard]] base::Result<std::string> encode_session_description(const rtc::RTCSessionDescription& description);

}  // namespace grenlow
