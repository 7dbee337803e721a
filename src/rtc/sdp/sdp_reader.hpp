// Reads a remote session description (offer or answer) of a data-channel
// session. Pure: no I/O, no state.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "sdp/description.hpp"

namespace rtc::sdp {

// Accepts CRLF or LF line ends. The data-channel section is the first
// m=application section with "UDP/DTLS/SCTP webrtc-datachannel" or the legacy
// "DTLS/SCTP <port>". ICE credentials, fingerprint and setup are taken from
// that section, else from the first section of its BUNDLE group, else from
// the session level. Unknown attributes are ignored; candidates that cannot
// be used (mDNS names, TCP, malformed lines) are skipped and counted.
[[nodiscard]] base::Result<RemoteDescription> read_description(std::string_view sdp);

}  // namespace rtc::sdp
