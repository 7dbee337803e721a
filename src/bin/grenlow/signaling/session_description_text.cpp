// Session descriptions to and from their base64 text form, with grenlow's
// fatal texts.
#include "signaling/session_description_text.hpp"

#include <utility>

#include "lib/description_text.hpp"
#include "logging.hpp"

namespace grenlow {

base::Result<rtc::RTCSessionDescription> decode_session_description(std::string_view offer_text) {
  log().info("Read offer: {}", offer_text);
  auto pair = osprel::decode_description_text(offer_text);
  if (!pair) {
    return base::fail(
        pair.error().layer == osprel::DescriptionTextLayer::Base64 ? kBase64ErrorText : kOfferParseErrorText,
        pair.error().cause);
  }
  const auto type = rtc::parse_sdp_type(pair->first);
  if (!type) {
    return base::fail(kOfferParseErrorText,
                      base::Error("unknown variant `" + pair->first +
                                  "`, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`"));
  }
  return rtc::RTCSessionDescription{*type, std::move(pair->second)};
}

base::Result<std::string> encode_session_description(const rtc::RTCSessionDescription& description) {
  auto text = osprel::encode_description_text(rtc::to_string(description.type), description.sdp);
  if (!text) return base::fail(kAnswerSerializeErrorText, text.error());
  return text;
}

}  // namespace grenlow
