// Which of the peer's candidates this host can pair with (RFC 8445 §6.1.2.2:
// a pair joins a local and a remote candidate of the same address family),
// and the reason when none can be.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ice/local_addresses.hpp"
#include "sdp/description.hpp"

namespace rtc::ice {

struct RemoteCandidates {
  // The candidates to give the agent; a link-local one carries the zone of
  // the one interface it can be reached on ("fe80::2%eth0").
  std::vector<sdp::Candidate> usable;
  std::size_t left_out = 0;
  // Gather on the local link-local addresses too: the peer offers link-local
  // candidates and every local one is on the same interface.
  bool gather_link_local = false;
  // Not empty when the peer offered candidates and none can form a pair:
  // "the offer has IPv6 candidates only and this host has no IPv6 address".
  std::string no_pair_reason;
};

// `link_local_possible`: link-local addresses may still be added to the
// gathering (it has not started yet). `relayed`: TURN servers are
// configured, whose relayed candidates may be of either family whatever the
// host's (a server reached over IPv6 may relay over IPv4): candidates of
// both families are kept.
[[nodiscard]] RemoteCandidates select_remote_candidates(const LocalAddresses& local,
                                                        const std::vector<sdp::Candidate>& candidates,
                                                        bool link_local_possible, bool relayed = false);

}  // namespace rtc::ice
