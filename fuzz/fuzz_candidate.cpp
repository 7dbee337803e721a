// Fuzzes the reader of one a=candidate value. A candidate that is read must
// have an address without control characters or spaces (libnice and
// inet_pton take it as a C string) and must write and read back unchanged,
// but for raddr and rport, which are written only as a pair and only for a
// candidate that is not a host candidate. One whose address is a name (mDNS)
// is never read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdp/candidate.hpp"

namespace {

bool plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto candidate = rtc::sdp::parse_candidate(value);
  // A candidate whose address is a name is never read as one.
  if (rtc::sdp::names_its_address(value) && candidate && *candidate) std::abort();
  if (!candidate || !*candidate) return 0;
  if (!plain_text((*candidate)->address)) std::abort();
  rtc::sdp::Candidate expected = **candidate;
  if (expected.type == rtc::sdp::CandidateType::Host || expected.related_address.empty()) {
    expected.related_address.clear();
    expected.related_port = 0;
  }
  if (!expected.related_address.empty() && !plain_text(expected.related_address)) std::abort();
  auto again = rtc::sdp::parse_candidate(rtc::sdp::write_candidate(expected));
  if (!again || !*again || !(**again == expected)) std::abort();
  return 0;
}
