// Reading a remote data-channel session description.
#include "sdp/sdp_reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdp/candidate.hpp"
#include "sdp/text.hpp"

namespace rtc::sdp {
namespace {

struct Attribute {
  std::string_view name;
  std::string_view value;  // empty for property attributes such as a=ice-lite
};

struct RawSection {
  MediaSection media;
  std::vector<Attribute> attributes;
};

struct RawDescription {
  std::vector<Attribute> session_attributes;
  std::vector<RawSection> sections;
};

constexpr std::size_t kSha256Length = 32;

[[nodiscard]] Attribute split_attribute(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

[[nodiscard]] base::Result<MediaSection> parse_media_line(std::string_view value) {
  // m=<media> <port>[/<number of ports>] <proto> <fmt> ...   (RFC 8866 §5.14)
  const auto fields = split_fields(value);
  if (fields.size() < 4) {
    return base::fail("malformed m= line");
  }
  MediaSection section;
  section.media = std::string(fields[0]);
  std::string_view port = fields[1];
  if (const auto slash = port.find('/'); slash != std::string_view::npos) {
    port = port.substr(0, slash);
  }
  const auto number = parse_decimal<std::uint16_t>(port);
  if (!number) {
    return base::fail("malformed port in m= line");
  }
  section.port = *number;
  section.proto = std::string(fields[2]);
  for (std::size_t i = 3; i < fields.size(); ++i) {
    section.formats.emplace_back(fields[i]);
  }
  return section;
}

[[nodiscard]] base::Result<RawDescription> split_description(std::string_view sdp) {
  RawDescription raw;
  bool first = true;
  std::size_t line_number = 0;
  while (!sdp.empty()) {
    const auto newline = sdp.find('\n');
    std::string_view line = sdp.substr(0, newline);
    sdp = newline == std::string_view::npos ? std::string_view() : sdp.substr(newline + 1);
    ++line_number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    if (line.size() < 2 || line[1] != '=') {
      return base::fail("malformed line " + std::to_string(line_number));
    }
    const char kind = line[0];
    const std::string_view value = line.substr(2);
    if (first) {
      if (kind != 'v' || value != "0") {
        return base::fail("not a session description: it does not start with \"v=0\"");
      }
      first = false;
      continue;
    }
    if (kind == 'm') {
      auto media = parse_media_line(value);
      if (!media) {
        return base::fail("line " + std::to_string(line_number), media.error());
      }
      raw.sections.push_back(RawSection{std::move(*media), {}});
    } else if (kind == 'a') {
      auto& target = raw.sections.empty() ? raw.session_attributes : raw.sections.back().attributes;
      target.push_back(split_attribute(value));
    }
  }
  if (first) {
    return base::fail("the session description is empty");
  }
  return raw;
}

[[nodiscard]] std::optional<std::string_view> find_attribute(const std::vector<Attribute>& attributes,
                                                             std::string_view name) {
  for (const auto& attribute : attributes) {
    if (attribute.name == name) {
      return attribute.value;
    }
  }
  return std::nullopt;
}

[[nodiscard]] bool is_data_channel_section(const MediaSection& section, SctpForm& form) {
  if (section.media != "application" || section.formats.empty()) {
    return false;
  }
  if (section.proto == "UDP/DTLS/SCTP" && section.formats.front() == "webrtc-datachannel") {
    form = SctpForm::Modern;
    return true;
  }
  if ((section.proto == "DTLS/SCTP" || section.proto == "UDP/DTLS/SCTP") &&
      parse_decimal<std::uint16_t>(section.formats.front())) {
    form = SctpForm::Legacy;
    return true;
  }
  return false;
}

// "sha-256 AB:cd:..." -> "AB:CD:...".
[[nodiscard]] std::optional<std::string> parse_sha256_fingerprint(std::string_view value) {
  const auto fields = split_fields(value);
  if (fields.size() != 2 || !equals_ignoring_case(fields[0], "sha-256")) {
    return std::nullopt;
  }
  const std::string_view hex = fields[1];
  if (hex.size() != kSha256Length * 3 - 1) {
    return std::nullopt;
  }
  std::string normalized;
  normalized.reserve(hex.size());
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') {
        return std::nullopt;
      }
      normalized += c;
      continue;
    }
    if (c >= '0' && c <= '9') {
      normalized += c;
    } else if (c >= 'a' && c <= 'f') {
      normalized += static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'F') {
      normalized += c;
    } else {
      return std::nullopt;
    }
  }
  return normalized;
}

[[nodiscard]] base::Result<Setup> parse_setup(std::string_view value) {
  if (value == "actpass") {
    return Setup::ActPass;
  }
  if (value == "active") {
    return Setup::Active;
  }
  if (value == "passive") {
    return Setup::Passive;
  }
  return base::fail("unsupported a=setup:" + std::string(value));
}

}  // namespace

base::Result<RemoteDescription> read_description(std::string_view sdp) {
  auto raw = split_description(sdp);
  if (!raw) {
    return tl::unexpected(raw.error());
  }

  RemoteDescription description;
  std::optional<std::size_t> data_index;
  for (std::size_t i = 0; i < raw->sections.size(); ++i) {
    RawSection& section = raw->sections[i];
    if (auto mid = find_attribute(section.attributes, "mid")) {
      section.media.mid = std::string(*mid);
    }
    description.sections.push_back(section.media);
    SctpForm form = SctpForm::Modern;
    const bool usable_port = section.media.port != 0 || find_attribute(section.attributes, "bundle-only");
    if (!data_index && usable_port && is_data_channel_section(section.media, form)) {
      data_index = i;
      description.form = form;
    }
  }
  if (!data_index) {
    return base::fail("the description has no data channel section (m=application ... webrtc-datachannel)");
  }
  description.data_section = *data_index;
  const RawSection& data = raw->sections[*data_index];

  // Transport attributes may sit on the first section of the BUNDLE group
  // (RFC 8843 §7.1.3) or at the session level.
  std::vector<const std::vector<Attribute>*> scopes{&data.attributes};
  if (auto group = find_attribute(raw->session_attributes, "group"); group && !data.media.mid.empty()) {
    const auto fields = split_fields(*group);
    bool has_data = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      has_data = has_data || fields[i] == data.media.mid;
    }
    if (!fields.empty() && fields[0] == "BUNDLE" && has_data && fields.size() > 1) {
      for (const auto& section : raw->sections) {
        if (section.media.mid == fields[1] && &section != &data) {
          scopes.push_back(&section.attributes);
        }
      }
    }
  }
  scopes.push_back(&raw->session_attributes);
  auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto* scope : scopes) {
      if (auto value = find_attribute(*scope, name)) {
        return value;
      }
    }
    return std::nullopt;
  };

  // RFC 8839 §5.4: ufrag 4 to 256 ice-chars, password 22 to 256.
  const auto ufrag = lookup("ice-ufrag");
  const auto pwd = lookup("ice-pwd");
  if (!ufrag || !pwd) {
    return base::fail("the description has no ICE credentials (a=ice-ufrag, a=ice-pwd)");
  }
  if (ufrag->size() < 4 || ufrag->size() > 256 || !is_ice_chars(*ufrag)) {
    return base::fail("invalid a=ice-ufrag");
  }
  if (pwd->size() < 22 || pwd->size() > 256 || !is_ice_chars(*pwd)) {
    return base::fail("invalid a=ice-pwd");
  }
  description.ice_ufrag = std::string(*ufrag);
  description.ice_pwd = std::string(*pwd);
  description.ice_lite = find_attribute(raw->session_attributes, "ice-lite").has_value();

  for (const auto* scope : scopes) {
    for (const auto& attribute : *scope) {
      if (attribute.name == "fingerprint" && description.fingerprint_sha256.empty()) {
        if (auto fingerprint = parse_sha256_fingerprint(attribute.value)) {
          description.fingerprint_sha256 = std::move(*fingerprint);
        }
      }
    }
  }
  if (description.fingerprint_sha256.empty()) {
    return base::fail("the description has no valid sha-256 fingerprint (a=fingerprint:sha-256)");
  }

  if (auto setup = lookup("setup")) {
    auto role = parse_setup(*setup);
    if (!role) {
      return tl::unexpected(role.error());
    }
    description.setup = *role;
  }

  if (description.form == SctpForm::Modern) {
    if (auto port = find_attribute(data.attributes, "sctp-port")) {
      const auto number = parse_decimal<std::uint16_t>(*port);
      if (!number || *number == 0) {
        return base::fail("invalid a=sctp-port");
      }
      description.sctp_port = *number;
    }
  } else {
    const auto number = parse_decimal<std::uint16_t>(data.media.formats.front());
    if (!number || *number == 0) {
      return base::fail("invalid SCTP port in the m= line");
    }
    description.sctp_port = *number;
  }

  if (auto size = find_attribute(data.attributes, "max-message-size")) {
    const auto number = parse_decimal<std::uint64_t>(*size);
    if (!number) {
      return base::fail("invalid a=max-message-size");
    }
    // RFC 8841 §6: 0 means the peer takes messages of any size.
    constexpr auto kLargest = std::numeric_limits<std::size_t>::max();
    description.max_message_size = (*number == 0 || *number > kLargest) ? kLargest : static_cast<std::size_t>(*number);
  }

  auto read_candidates = [&description](const std::vector<Attribute>& attributes) {
    for (const auto& attribute : attributes) {
      if (attribute.name == "end-of-candidates") {
        description.end_of_candidates = true;
      }
      if (attribute.name != "candidate") {
        continue;
      }
      auto candidate = parse_candidate(attribute.value);
      if (candidate && *candidate && (*candidate)->component == 1) {
        description.candidates.push_back(std::move(**candidate));
      } else {
        ++description.skipped_candidates;
        if (names_its_address(attribute.value)) {
          ++description.named_candidates;
        }
      }
    }
  };
  read_candidates(data.attributes);
  if (description.candidates.empty() && description.skipped_candidates == 0 && scopes.size() > 2) {
    read_candidates(*scopes[1]);
  }
  if (find_attribute(raw->session_attributes, "end-of-candidates")) {
    description.end_of_candidates = true;
  }
  return description;
}

}  // namespace rtc::sdp
