// grenlow-offer's per-flow mode: like a NAT, each local client address that
// sends to the listening port gets a session of its own through the relay,
// paired with its own grenlow (one of a pool's), and that session's replies
// go back to that client alone. At most max_flows sessions at once; a
// session without a datagram either way for flow_idle is closed.
//
// Threads: "op-executor" (every session's stack and channel events),
// "op-flows" (the port: reads, hands datagrams to their session, closes
// idle and ended sessions), and one short-lived set-up thread per new
// session (ICE gathering and the relay exchange block).
#pragma once

#include "options.hpp"
#include "relay_signaling.hpp"

namespace grenlow_offer {

// The exit status: 0 when stopped by SIGINT or SIGTERM, 1 when the port
// cannot be used, 2 for a wrong address option.
[[nodiscard]] int run_flows(const Options& options, const RelaySettings& relay);

}  // namespace grenlow_offer
