// Fuzzes the offer text as the console and the WebSocket intake take it:
// base64 of the JSON form {"type":"...","sdp":"..."}. The first byte picks
// the form: even, the rest is the text as received; odd, the rest is the JSON
// form, encoded here, so that mutations reach the JSON reader. An offer that
// decodes must encode and decode to the same description; its SDP then goes
// to the SDP reader, as the run does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/encoding.hpp"
#include "sdp/sdp_reader.hpp"
#include "signaling/session_description_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = (data[0] & 1) != 0 ? osprel::base64_encode(rest) : std::string(rest);
  auto description = grenlow::decode_session_description(text);
  if (!description) return 0;
  auto encoded = grenlow::encode_session_description(*description);
  if (!encoded) std::abort();  // a decoded SDP is UTF-8, so it always encodes
  auto again = grenlow::decode_session_description(*encoded);
  if (!again || again->type != description->type || again->sdp != description->sdp) std::abort();
  (void)rtc::sdp::read_description(description->sdp);
  return 0;
}
