// Session descriptions to and from their base64 text form, with grenlow's
// fatal texts.
#include "signaling/session_description_text.hpp"

#include <optional>
#include <string>
#include <utility>

#include "lib/description_text.hpp"
#include "logging.hpp"

namespace grenlow {
namespace {

constexpr std::string_view kIcePwd = "a=ice-pwd:";
constexpr std::string_view kMasked = "***";

// The SDP with the value of every a=ice-pwd line (the peer's ICE password,
// RFC 8839 §5.4) replaced by "***"; nullopt when it has none.
std::optional<std::string> mask_ice_pwd(std::string_view sdp) {
  std::string out;
  bool masked = false;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const std::string_view line = sdp.substr(at, end - at);
    if (line.starts_with(kIcePwd)) {
      std::size_t value_end = line.find_first_of("\r\n");
      value_end = value_end == std::string_view::npos ? line.size() : value_end;
      out.append(kIcePwd).append(kMasked).append(line.substr(value_end));
      masked = true;
    } else {
      out.append(line);
    }
    at = end;
  }
  if (!masked) return std::nullopt;
  return out;
}

// The offer text as the log shows it: as read, unless its SDP carries an ICE
// password; then the same form with the password masked. A text that does
// not decode is shown as read, for the error that follows.
std::string offer_text_for_log(std::string_view offer_text) {
  auto pair = osprel::decode_description_text(offer_text);
  if (!pair) return std::string(offer_text);
  auto masked = mask_ice_pwd(pair->second);
  if (!masked) return std::string(offer_text);
  auto text = osprel::encode_description_text(pair->first, *masked);
  return text ? *text : std::string("(an offer with an ICE password, not shown)");
}

}  // namespace

base::Result<rtc::RTCSessionDescription> decode_session_description(std::string_view offer_text) {
  if (log().should_log(spdlog::level::info)) {
    log().info("Read offer: {}", offer_text_for_log(offer_text));
  }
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
