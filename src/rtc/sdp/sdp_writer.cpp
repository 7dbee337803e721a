// Writing our data-channel offer or answer.
#include "sdp/sdp_writer.hpp"

#include <string>
#include <string_view>

#include "sdp/candidate.hpp"

namespace rtc::sdp {
namespace {

// Turns a LocalDescription into SDP text by appending lines to one string. write_description emits
// the session-level lines first and then walks the sections in their stored order, handing each to
// the writer for its kind. Credentials, fingerprint, setup and candidates belong to the
// description as a whole and are written into the data section; a rejected section gets none of
// them. Field values are inserted as they are, without checks or escaping, so they must already be
// valid SDP tokens.
[[nodiscard]] std::string_view setup_name(Setup setup) noexcept {
  switch (setup) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
  }
  // Reached only if the value is none of the enumerators; without it the function would end
  // without returning.
  return "actpass";
}

void add_line(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

// RFC 8839 §4.2.1.2 / RFC 8445 §5.1.4: the m= and c= lines carry the default
// candidate; a relayed one reaches the most peers. Before gathering (or
// without candidates) the placeholder of RFC 8840 §4.1.1 is used.
[[nodiscard]] const Candidate* default_candidate(const std::vector<Candidate>& candidates) {
  // Stays null if the list is empty or holds only peer-reflexive candidates. Otherwise it points
  // into the caller's vector, so it is valid only as long as that vector is unchanged.
  const Candidate* best = nullptr;
  auto rank = [](CandidateType type) {
    switch (type) {
      case CandidateType::Relayed:
        return 3;
      case CandidateType::ServerReflexive:
        return 2;
      case CandidateType::PeerReflexive:
        return 0;
      case CandidateType::Host:
        return 1;
    }
    return 0;
  };
  for (const auto& candidate : candidates) {
    if (candidate.type == CandidateType::PeerReflexive) {
      continue;
    }
    // The strict comparison keeps the first of several candidates of equal rank. With host, srflx,
    // srflx in the list, the second entry wins.
    if (best == nullptr || rank(candidate.type) > rank(best->type)) {
      best = &candidate;
    }
  }
  return best;
}

// A colon occurs in IPv6 addresses but not in IPv4 ones, so it decides the address type: "fd00::2"
// gives "c=IN IP6 fd00::2".
[[nodiscard]] std::string connection_line(std::string_view address) {
  const bool ipv6 = address.find(':') != std::string_view::npos;
  std::string line = ipv6 ? "c=IN IP6 " : "c=IN IP4 ";
  line += address;
  return line;
}

void write_data_section(std::string& out, const LocalDescription& description, const DataSection& data) {
  // Port and address come from the same candidate, or both from the placeholder, so the m= and c=
  // lines agree.
  const Candidate* fallback = default_candidate(description.candidates);
  const std::string port = fallback ? std::to_string(fallback->port) : "9";
  const std::string_view address = fallback ? std::string_view(fallback->address) : std::string_view("0.0.0.0");

  if (data.form == SctpForm::Modern) {
    add_line(out, "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel");
  } else {
    // The last field is the SCTP port, not the transport port: without candidates and with SCTP
    // port 5000 the line is "m=application 9 DTLS/SCTP 5000".
    add_line(out, "m=application " + port + " DTLS/SCTP " + std::to_string(data.sctp_port));
  }
  add_line(out, connection_line(address));
  // An empty mid leaves the line out, because "a=mid:" needs a value. write_description applies
  // the same condition to the BUNDLE group.
  if (!data.mid.empty()) {
    add_line(out, "a=mid:" + data.mid);
  }
  add_line(out, "a=ice-ufrag:" + description.ice_ufrag);
  add_line(out, "a=ice-pwd:" + description.ice_pwd);
  add_line(out, "a=fingerprint:sha-256 " + description.fingerprint_sha256);
  add_line(out, std::string("a=setup:").append(setup_name(description.setup)));
  if (data.form == SctpForm::Modern) {
    add_line(out, "a=sctp-port:" + std::to_string(data.sctp_port));
  } else {
    // The legacy form names the SCTP port in the m= line and a=sctpmap
    // (draft-ietf-mmusic-sctp-sdp-05); the last field is the stream count.
    add_line(out, "a=sctpmap:" + std::to_string(data.sctp_port) + " webrtc-datachannel 65535");
  }
  add_line(out, "a=max-message-size:" + std::to_string(data.max_message_size));
  for (const auto& candidate : description.candidates) {
    add_line(out, "a=" + write_candidate(candidate));
  }
  if (description.end_of_candidates) {
    add_line(out, "a=end-of-candidates");
  }
}

void write_rejected_section(std::string& out, const RejectedSection& rejected) {
  // RFC 3264 §6: a rejected stream keeps its media, proto and a format, with
  // port 0.
  add_line(out, "m=" + rejected.media + " 0 " + rejected.proto + " " + rejected.format);
  // Uses the placeholder address even if candidates exist, as no transport is offered for this
  // section.
  add_line(out, "c=IN IP4 0.0.0.0");
  if (!rejected.mid.empty()) {
    add_line(out, "a=mid:" + rejected.mid);
  }
}

}  // namespace

std::string write_description(const LocalDescription& description) {
  std::string out;
  out.reserve(1024);
  add_line(out, "v=0");
  add_line(out, "o=- " + std::to_string(description.session_id) + " " + std::to_string(description.session_version) +
                    " IN IP4 127.0.0.1");
  add_line(out, "s=-");
  add_line(out, "t=0 0");
  // A separate pass, because the group is a session-level attribute and must stand before the
  // first m= line. Mids of rejected sections stay out of it.
  for (const auto& section : description.sections) {
    if (const auto* data = std::get_if<DataSection>(&section); data != nullptr && !data->mid.empty()) {
      add_line(out, "a=group:BUNDLE " + data->mid);
    }
  }
  add_line(out, "a=msid-semantic: WMS");
  // Order matters: an answer must have its m= lines in the order of the offer, so the caller's
  // list is neither sorted nor filtered.
  for (const auto& section : description.sections) {
    if (const auto* data = std::get_if<DataSection>(&section)) {
      write_data_section(out, description, *data);
    } else {
      write_rejected_section(out, std::get<RejectedSection>(section));
    }
  }
  return out;
}

}  // namespace rtc::sdp
