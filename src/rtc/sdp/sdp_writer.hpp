// Writes our own offer or answer for a data-channel session. Pure.
#pragma once

#include <string>

#include "sdp/description.hpp"

namespace rtc::sdp {

// CRLF line ends; a=group:BUNDLE with the data section's mid; ICE credentials,
// fingerprint and setup on the data section; every candidate, then
// a=end-of-candidates once gathering is complete. We never trickle, so
// a=ice-options:trickle is not written. Rejected sections get port 0.
[[nodiscard]] std::string write_description(const LocalDescription& description);

}  // namespace rtc::sdp
