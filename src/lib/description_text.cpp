// Offer and answer texts to and from their parts.
#include "lib/description_text.hpp"

#include "lib/encoding.hpp"

namespace osprel {

base::Result<std::string> encode_description_text(std::string_view type, std::string_view sdp) {
  auto json = write_json_pair(kDescriptionFields, type, sdp);
  if (!json) return tl::unexpected(json.error());
  return base64_encode(*json);
}

tl::expected<JsonPair, DescriptionTextError> decode_description_text(std::string_view text) {
  auto json = base64_decode(text);
  if (!json) return tl::unexpected(DescriptionTextError{DescriptionTextLayer::Base64, json.error()});
  if (auto utf8 = check_utf8(*json); !utf8) {
    return tl::unexpected(DescriptionTextError{DescriptionTextLayer::Base64, utf8.error()});
  }
  auto pair = read_json_pair(*json, kDescriptionFields);
  if (!pair) return tl::unexpected(DescriptionTextError{DescriptionTextLayer::Json, pair.error()});
  return std::move(*pair);
}

}  // namespace osprel
