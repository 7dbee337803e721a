// Fuzzes the reader of a remote session description: any bytes as the SDP
// text of an offer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdp/sdp_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  (void)rtc::sdp::read_description(sdp);
  return 0;
}
