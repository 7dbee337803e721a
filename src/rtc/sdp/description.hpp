// The parts of a data-channel session description that the stack reads and
// writes: ICE credentials and candidates, the DTLS fingerprint and setup role,
// the SCTP port and message size limit, and the media sections around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc::sdp {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relayed };

// One ICE candidate (RFC 8839 §5.1), UDP only.
struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  std::string address;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string related_address;  // raddr, empty for host candidates
  std::uint16_t related_port = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// a=setup (RFC 4145 §4, RFC 8842 §5).
enum class Setup { ActPass, Active, Passive };

// How the data-channel m= line is written. Modern: "UDP/DTLS/SCTP
// webrtc-datachannel" with a=sctp-port (RFC 8841). Legacy: "DTLS/SCTP 5000"
// with a=sctpmap, still offered by some stacks.
enum class SctpForm { Modern, Legacy };

// An m= section as it appears in a description.
struct MediaSection {
  std::string media;  // "application", "audio", "video", ...
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
};

// What the stack takes from a remote description.
struct RemoteDescription {
  std::vector<MediaSection> sections;  // every m= section, in order
  std::size_t data_section = 0;        // index of the data-channel section
  SctpForm form = SctpForm::Modern;
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  std::string fingerprint_sha256;  // upper-case hex pairs joined by colons
  std::optional<Setup> setup;      // absent when the description has none
  std::uint16_t sctp_port = 5000;
  // RFC 8841 §6: 65536 when absent; 0 in the description means "any size",
  // kept here as the largest std::size_t.
  std::size_t max_message_size = 65536;
  std::vector<Candidate> candidates;   // usable UDP candidates
  std::size_t skipped_candidates = 0;  // mDNS names, TCP, other transports
  std::size_t named_candidates = 0;    // of those, UDP ones with a name for an address
  bool end_of_candidates = false;
};

// The data-channel section of a description we write.
struct DataSection {
  std::string mid;
  SctpForm form = SctpForm::Modern;
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 0;
};

// A section of the remote offer that the answer rejects (port 0).
struct RejectedSection {
  std::string media;
  std::string proto;
  std::string format;
  std::string mid;
};

using LocalSection = std::variant<DataSection, RejectedSection>;

// What the stack writes as its own offer or answer.
struct LocalDescription {
  bool is_offer = true;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 1;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;
  Setup setup = Setup::ActPass;
  std::vector<LocalSection> sections;  // exactly one DataSection
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;  // gathering complete
};

}  // namespace rtc::sdp
