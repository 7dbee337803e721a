// One grenlow-offer run: the UDP socket, the peer connection and its channel
// "data", signaling on the console, then bridging until the session ends.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "options.hpp"
#include "rtc/session_description.hpp"

namespace grenlow_offer {

// A description as read from standard input: the base64 text form or its
// plain JSON, trailing line ends and spaces ignored; only offers and answers.
[[nodiscard]] base::Result<rtc::RTCSessionDescription> read_description_line(std::string_view line);

// The exit status: 0 when stopped by a signal or ended by the peer, 1 when the
// connection failed or could not be set up, 2 for a wrong address option.
[[nodiscard]] int run_session(const Options& options);

}  // namespace grenlow_offer
