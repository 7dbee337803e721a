// Pairing the peer's candidates with this host's address families.
#include "ice/remote_candidates.hpp"

#include <algorithm>
#include <optional>

namespace rtc::ice {
namespace {

// The interface all link-local addresses are on, if there is one.
[[nodiscard]] std::optional<std::string> single_link_local_zone(const std::vector<std::string>& link_local) {
  // Two addresses on eth0 give "eth0"; one on eth0 and one on eth1 give nothing, and so do an
  // empty list and any entry without a zone.
  std::optional<std::string> zone;
  for (const auto& address : link_local) {
    const auto percent = address.find('%');
    if (percent == std::string::npos) {
      return std::nullopt;
    }
    std::string name = address.substr(percent + 1);
    if (zone && *zone != name) {
      return std::nullopt;
    }
    zone = std::move(name);
  }
  return zone;
}

}  // namespace

RemoteCandidates select_remote_candidates(const LocalAddresses& local, const std::vector<sdp::Candidate>& candidates,
                                          bool link_local_possible, bool relayed) {
  RemoteCandidates result;
  // Relaying opens both families but not link-local, which still depends on the zone alone.
  const bool ipv4 = relayed || local.has_family(4);
  const bool ipv6 = relayed || local.has_family(6);
  const auto zone = link_local_possible ? single_link_local_zone(local.link_local) : std::nullopt;
  bool offered_ipv4 = false;
  bool offered_ipv6 = false;
  bool offered_link_local = false;
  for (const auto& candidate : candidates) {
    const int version = ip_version(candidate.address);
    // Skipped before the offered flags are set, so an offer of nothing but such candidates returns
    // with an empty reason. A zone written by the peer would name an interface of its own host.
    if (candidate.component != 1 || version == 0 || candidate.address.find('%') != std::string::npos) {
      ++result.left_out;
      continue;
    }
    if (version == 4) {
      offered_ipv4 = true;
      if (ipv4) {
        result.usable.push_back(candidate);
        continue;
      }
    } else if (is_ipv6_link_local(candidate.address)) {
      // Tested ahead of plain IPv6: a link-local candidate needs the zone, and a host with only a
      // global IPv6 address can't pair with it.
      offered_link_local = true;
      if (zone) {
        // A link-local address means nothing without the link: the
        // peer's is reachable only through our interface on that link.
        sdp::Candidate scoped = candidate;
        scoped.address += "%" + *zone;
        result.usable.push_back(std::move(scoped));
        result.gather_link_local = true;
        continue;
      }
    } else {
      offered_ipv6 = true;
      if (ipv6) {
        result.usable.push_back(candidate);
        continue;
      }
    }
    // Each branch that keeps a candidate has continued by now, so every candidate counts once,
    // either in usable or here.
    ++result.left_out;
  }
  if (!result.usable.empty() || (!offered_ipv4 && !offered_ipv6 && !offered_link_local)) {
    return result;
  }
  // With nothing usable, an offered family is one this host lacks. The order matters: global IPv6
  // beside link-local gets this reason, so the link-local branch below sees link-local alone. IPv4
  // mixed with either kind of IPv6 falls to the last.
  if (offered_ipv6 && !offered_ipv4) {
    result.no_pair_reason = "the offer has IPv6 candidates only and this host has no IPv6 address";
  } else if (offered_ipv4 && !offered_ipv6 && !offered_link_local) {
    result.no_pair_reason = "the offer has IPv4 candidates only and this host has no IPv4 address";
  } else if (offered_link_local && !offered_ipv4) {
    result.no_pair_reason =
        "the offer has link-local IPv6 candidates only and this host has no link-local address on a single "
        "interface";
  } else {
    result.no_pair_reason = "no candidate of the offer has an address family of this host's";
  }
  return result;
}

}  // namespace rtc::ice
