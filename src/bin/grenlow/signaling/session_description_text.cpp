// Session descriptions to and from their base64 text form.
#include "signaling/session_description_text.hpp"

#include <array>
#include <utility>

#include "lib/encoding.hpp"
#include "lib/json_pair.hpp"
#include "logging.hpp"

namespace grenlow {
namespace {

constexpr osprel::JsonPairFields kFields{"RTCSessionDescription", "type", "sdp"};

constexpr std::array<std::pair<rtc::RTCSdpType, std::string_view>, 5> kTypeNames{{
    {rtc::RTCSdpType::Offer, "offer"},
    {rtc::RTCSdpType::Pranswer, "pranswer"},
    {rtc::RTCSdpType::Answer, "answer"},
    {rtc::RTCSdpType::Rollback, "rollback"},
    {rtc::RTCSdpType::Unspecified, "Unspecified"},
}};

}  // namespace

std::string_view sdp_type_name(rtc::RTCSdpType type) noexcept {
  for (const auto& [value, name] : kTypeNames) {
    if (value == type) return name;
  }
  return "Unspecified";
}

std::optional<rtc::RTCSdpType> parse_sdp_type(std::string_view name) noexcept {
  for (const auto& [value, known] : kTypeNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

base::Result<std::string> write_session_description_json(const rtc::RTCSessionDescription& description) {
  return osprel::write_json_pair(kFields, sdp_type_name(description.type), description.sdp);
}

base::Result<rtc::RTCSessionDescription> decode_session_description(std::string_view offer_text) {
  log().info("Read offer: {}", offer_text);
  auto json = osprel::base64_decode(offer_text);
  if (!json) return base::fail(kBase64ErrorText, json.error());
  if (auto utf8 = osprel::check_utf8(*json); !utf8) return base::fail(kBase64ErrorText, utf8.error());
  auto pair = osprel::read_json_pair(*json, kFields);
  if (!pair) return base::fail(kOfferParseErrorText, pair.error());
  const auto type = parse_sdp_type(pair->first);
  if (!type) {
    return base::fail(kOfferParseErrorText,
                      base::Error("unknown variant `" + pair->first +
                                  "`, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`"));
  }
  return rtc::RTCSessionDescription{*type, std::move(pair->second)};
}

base::Result<std::string> encode_session_description(const rtc::RTCSessionDescription& description) {
  auto json = write_session_description_json(description);
  if (!json) return base::fail(kAnswerSerializeErrorText, json.error());
  return osprel::base64_encode(*json);
}

}  // namespace grenlow
