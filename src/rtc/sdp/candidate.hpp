// The a=candidate attribute (RFC 8839 §5.1): reading and writing one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdp/description.hpp"

namespace rtc::sdp {

// Reads the value of an a=candidate attribute ("candidate:" prefix optional).
// A well-formed candidate that the stack cannot use gives std::nullopt: TCP
// and other transports, mDNS ".local" names and other host names. A line that
// does not follow the grammar is an error.
[[nodiscard]] base::Result<std::optional<Candidate>> parse_candidate(std::string_view value);

// A UDP candidate line whose address is a name (an mDNS ".local" one) rather
// than an IP literal: its family is known only once a check arrives from it.
[[nodiscard]] bool names_its_address(std::string_view value);

// "candidate:<foundation> <component> udp <priority> <address> <port> typ
// <type>[ raddr <address> rport <port>]", without the "a=" in front.
[[nodiscard]] std::string write_candidate(const Candidate& candidate);

[[nodiscard]] std::string_view candidate_type_name(CandidateType type) noexcept;

}  // namespace rtc::sdp
