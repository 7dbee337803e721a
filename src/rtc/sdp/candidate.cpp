// Reading and writing a=candidate lines.
#include "sdp/candidate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "sdp/text.hpp"

namespace rtc::sdp {
namespace {

// A connection address (RFC 8839 §5.1) is an IP literal or a name; neither
// holds a control character. A NUL above all must not pass: every C function
// that reads the address (inet_pton, libnice) stops at it, so
// "127.0.0.1\0junk" would be read as 127.0.0.1.
[[nodiscard]] bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

[[nodiscard]] bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || has_control_character(text)) {
    return false;
  }
  const std::string copy(text);
  std::array<unsigned char, sizeof(in6_addr)> buffer{};
  return inet_pton(AF_INET, copy.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer.data()) == 1;
}

[[nodiscard]] std::optional<CandidateType> candidate_type_from(std::string_view name) {
  if (name == "host") {
    return CandidateType::Host;
  }
  if (name == "srflx") {
    return CandidateType::ServerReflexive;
  }
  if (name == "prflx") {
    return CandidateType::PeerReflexive;
  }
  if (name == "relay") {
    return CandidateType::Relayed;
  }
  return std::nullopt;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) noexcept {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relayed:
      return "relay";
  }
  return "host";
}

// candidate-attribute = "candidate" ":" foundation SP component-id SP
//     transport SP priority SP connection-address SP port SP cand-type
//     [SP rel-addr] [SP rel-port] *(SP cand-extension)       (RFC 8839 §5.1)
base::Result<std::optional<Candidate>> parse_candidate(std::string_view value) {
  if (value.starts_with("candidate:")) {
    value.remove_prefix(std::string_view("candidate:").size());
  }
  const auto fields = split_fields(value);
  if (fields.size() < 8) {
    return base::fail("too few fields in candidate");
  }
  Candidate candidate;
  const std::string_view foundation = fields[0];
  if (foundation.empty() || foundation.size() > 32 || !is_ice_chars(foundation)) {
    return base::fail("invalid candidate foundation");
  }
  candidate.foundation = std::string(foundation);

  const auto component = parse_decimal<std::uint32_t>(fields[1]);
  if (!component || *component < 1 || *component > 256) {
    return base::fail("invalid candidate component id");
  }
  candidate.component = *component;

  const auto priority = parse_decimal<std::uint32_t>(fields[3]);
  if (!priority) {
    return base::fail("invalid candidate priority");
  }
  candidate.priority = *priority;

  const auto port = parse_decimal<std::uint16_t>(fields[5]);
  if (!port) {
    return base::fail("invalid candidate port");
  }
  candidate.port = *port;

  if (has_control_character(fields[4])) {
    return base::fail("invalid candidate address");
  }

  if (fields[6] != "typ") {
    return base::fail("candidate without \"typ\"");
  }
  const auto type = candidate_type_from(fields[7]);

  // Extensions come in name/value pairs; raddr and rport are two of them.
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "raddr") {
      if (has_control_character(fields[i + 1])) {
        return base::fail("invalid candidate raddr");
      }
      candidate.related_address = std::string(fields[i + 1]);
    } else if (fields[i] == "rport") {
      const auto related_port = parse_decimal<std::uint16_t>(fields[i + 1]);
      if (!related_port) {
        return base::fail("invalid candidate rport");
      }
      candidate.related_port = *related_port;
    }
  }

  // Well-formed but not for us: other transports, unknown types, names.
  if (!equals_ignoring_case(fields[2], "udp") || !type) {
    return std::optional<Candidate>();
  }
  candidate.type = *type;
  const std::string_view address = fields[4];
  if (!is_ip_literal(address)) {
    // mDNS ".local" names and other FQDNs (RFC 8839 §5.1) are not resolved;
    // the peer's checks still reach us and give a peer-reflexive candidate.
    return std::optional<Candidate>();
  }
  candidate.address = std::string(address);
  if (candidate.port == 0 || candidate.priority == 0) {
    return std::optional<Candidate>();
  }
  return std::optional<Candidate>(std::move(candidate));
}

bool names_its_address(std::string_view value) {
  if (value.starts_with("candidate:")) {
    value.remove_prefix(std::string_view("candidate:").size());
  }
  const auto fields = split_fields(value);
  return fields.size() >= 8 && equals_ignoring_case(fields[2], "udp") && !fields[4].empty() &&
         !has_control_character(fields[4]) && !is_ip_literal(fields[4]);
}

std::string write_candidate(const Candidate& candidate) {
  std::string line = "candidate:";
  line += candidate.foundation;
  line += ' ';
  line += std::to_string(candidate.component);
  line += " udp ";
  line += std::to_string(candidate.priority);
  line += ' ';
  line += candidate.address;
  line += ' ';
  line += std::to_string(candidate.port);
  line += " typ ";
  line += candidate_type_name(candidate.type);
  if (candidate.type != CandidateType::Host && !candidate.related_address.empty()) {
    line += " raddr ";
    line += candidate.related_address;
    line += " rport ";
    line += std::to_string(candidate.related_port);
  }
  return line;
}

}  // namespace rtc::sdp
