// Maps the TOML document onto ConnectionConfig field by field, reporting
// errors as "missing field `Type`", "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64" or "invalid length 3,
// expected an array of length 4", followed by the key and position.
#include "config_loading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "lib/toml_text_check.hpp"

namespace grenlow {
namespace {

using osprel::ConnectionConfig;
using osprel::ICEServer;
using osprel::Secret;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A configuration is a few hundred bytes; the bound keeps a wrong path (a
// device such as /dev/zero) from filling memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1024} * 1024;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

base::Error io_error(int code) {
  return base::Error(fmt::format("{} (os error {})", base::errno_text(code), code));
}

std::string position(const toml::source_region& where) {
  if (where.begin.line == 0) {
    return {};
  }
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

// How a found value is described: its kind and, for scalars, the value.
std::string describe_found(const toml::node& node) {
  std::ostringstream value;
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {:?}", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      value << *node.as_floating_point();
      return fmt::format("floating point `{}`", value.str());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

base::Error keyed_error(std::string message, std::string_view key, const toml::node& node) {
  return base::Error(fmt::format("{} for key `{}`{}", message, key, position(node.source())));
}

base::Error invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return keyed_error(fmt::format("invalid type: {}, expected {}", describe_found(node), expected), key, node);
}

base::Result<std::string> read_string(std::string_view key, const toml::node& node) {
  if (const auto* s = node.as_string()) {
    return s->get();
  }
  return tl::unexpected(invalid_type(key, node, "a string"));
}

// Addresses, ports, URLs and ICE credentials end up in C functions
// (inet_pton, getaddrinfo, libnice, OpenSSL) that stop at the first NUL, so
// "127.0.0.1\u0000junk" would be taken for 127.0.0.1: such a value is
// refused. A secret's value is not shown.
base::Result<std::string> read_c_string(std::string_view key, const toml::node& node, bool secret = false) {
  auto text = read_string(key, node);
  if (text && text->find('\0') != std::string::npos) {
    return tl::unexpected(keyed_error(
        fmt::format("invalid value: {}, expected a string without NUL", secret ? "string" : describe_found(node)), key,
        node));
  }
  return text;
}

base::Result<bool> read_bool(std::string_view key, const toml::node& node) {
  if (const auto* b = node.as_boolean()) {
    return b->get();
  }
  return tl::unexpected(invalid_type(key, node, "a boolean"));
}

base::Result<std::uint64_t> read_unsigned(std::string_view key, const toml::node& node, std::string_view expected) {
  const auto* i = node.as_integer();
  if (i == nullptr) {
    return tl::unexpected(invalid_type(key, node, expected));
  }
  if (i->get() < 0) {
    return tl::unexpected(
        keyed_error(fmt::format("invalid value: {}, expected {}", describe_found(node), expected), key, node));
  }
  return static_cast<std::uint64_t>(i->get());
}

base::Result<std::vector<std::string>> read_string_list(std::string_view key, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return tl::unexpected(invalid_type(key, node, "a sequence"));
  }
  std::vector<std::string> values;
  for (const auto& element : *array) {
    auto value = read_c_string(key, element);
    if (!value) {
      return tl::unexpected(value.error());
    }
    values.push_back(std::move(*value));
  }
  return values;
}

base::Result<std::array<std::size_t, 4>> read_pinned_cores(std::string_view key, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return tl::unexpected(invalid_type(key, node, "an array of length 4"));
  }
  if (array->size() < 4) {
    return tl::unexpected(
        keyed_error(fmt::format("invalid length {}, expected an array of length 4", array->size()), key, node));
  }
  std::array<std::size_t, 4> cores{};
  for (std::size_t i = 0; i < cores.size(); ++i) {
    auto core = read_unsigned(key, *array->get(i), "usize");
    if (!core) {
      return tl::unexpected(core.error());
    }
    cores[i] = static_cast<std::size_t>(*core);
  }
  return cores;
}

template <class T>
base::Status assign(std::optional<T>& field, base::Result<T> value) {
  if (!value) {
    return tl::unexpected(value.error());
  }
  field = std::move(*value);
  return {};
}

base::Status assign_secret(std::optional<Secret>& field, base::Result<std::string> value) {
  if (!value) {
    return tl::unexpected(value.error());
  }
  field = Secret(std::move(*value));
  return {};
}

base::Error missing_field(std::string_view key, const toml::node* where) {
  return base::Error(fmt::format("missing field `{}`{}", key, where == nullptr ? "" : position(where->source())));
}

base::Result<ICEServer> read_ice_server(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    return tl::unexpected(invalid_type("ICEServers", node, "struct ICEServer"));
  }
  ICEServer server;
  bool have_urls = false;
  for (const auto& [name, value] : *table) {
    const std::string_view key = name.str();
    base::Status status;
    if (key == "URLs") {
      auto urls = read_string_list(key, value);
      if (!urls) {
        return tl::unexpected(urls.error());
      }
      server.URLs = std::move(*urls);
      have_urls = true;
    } else if (key == "Username") {
      status = assign(server.Username, read_c_string(key, value));
    } else if (key == "Credential") {
      status = assign_secret(server.Credential, read_c_string(key, value, true));
    }
    if (!status) {
      return tl::unexpected(status.error());
    }
  }
  if (!have_urls) {
    return tl::unexpected(missing_field("URLs", &node));
  }
  return server;
}

base::Result<std::vector<ICEServer>> read_ice_servers(std::string_view key, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return tl::unexpected(invalid_type(key, node, "a sequence"));
  }
  std::vector<ICEServer> servers;
  for (const auto& element : *array) {
    auto server = read_ice_server(element);
    if (!server) {
      return tl::unexpected(server.error());
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

base::Status read_root_key(ConnectionConfig& config, std::string_view key, const toml::node& value, bool& have_type,
                           bool& have_mode, bool& have_servers) {
  auto required_string = [&](std::string& field, bool& seen) -> base::Status {
    auto text = read_string(key, value);
    if (!text) {
      return tl::unexpected(text.error());
    }
    field = std::move(*text);
    seen = true;
    return {};
  };
  if (key == "Type") return required_string(config.Type, have_type);
  if (key == "WebRTCMode") return required_string(config.WebRTCMode, have_mode);
  if (key == "Address") return assign(config.Address, read_c_string(key, value));
  if (key == "Port") return assign(config.Port, read_c_string(key, value));
  if (key == "ICEServers") {
    auto servers = read_ice_servers(key, value);
    if (!servers) {
      return tl::unexpected(servers.error());
    }
    config.ICEServers = std::move(*servers);
    have_servers = true;
    return {};
  }
  if (key == "Ordered") return assign(config.Ordered, read_bool(key, value));
  if (key == "ConHost") return assign(config.ConHost, read_bool(key, value));
  if (key == "Publish") return assign(config.Publish, read_bool(key, value));
  if (key == "PublishType") return assign(config.PublishType, read_string(key, value));
  if (key == "PublishEndpoint") return assign(config.PublishEndpoint, read_c_string(key, value));
  if (key == "PublishAuthType") return assign(config.PublishAuthType, read_string(key, value));
  if (key == "PublishAuthUser") return assign_secret(config.PublishAuthUser, read_string(key, value));
  if (key == "PublishAuthPass") return assign_secret(config.PublishAuthPass, read_string(key, value));
  if (key == "PeerAuthType") return assign(config.PeerAuthType, read_string(key, value));
  if (key == "PeerPSK") return assign_secret(config.PeerPSK, read_string(key, value));
  if (key == "nsTimeout") return assign(config.nsTimeout, read_unsigned(key, value, "u64"));
  if (key == "sTimeTolerance") return assign(config.sTimeTolerance, read_unsigned(key, value, "u64"));
  if (key == "TimeoutCountMax") return assign(config.TimeoutCountMax, read_unsigned(key, value, "u64"));
  if (key == "PinnedCores") return assign(config.PinnedCores, read_pinned_cores(key, value));
  if (key == "ICEListenAddressPort") return assign(config.ICEListenAddressPort, read_c_string(key, value));
  if (key == "OfferWaitSeconds") return assign(config.OfferWaitSeconds, read_unsigned(key, value, "u64"));
  if (key == "PublishSessionId") return assign(config.PublishSessionId, read_bool(key, value));
  return {};  // not ours: ignored
}

std::string quoted(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : "None";
}

std::string masked(const std::optional<Secret>& value) {
  return value ? "\"********\"" : "None";
}

template <class T>
std::string plain(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "None";
}

}  // namespace

base::Result<std::string> read_config_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return tl::unexpected(io_error(errno));
  }
  std::string text;
  while (true) {
    const std::size_t kept = text.size();
    if (kept > kMaxConfigBytes) {
      return tl::unexpected(io_error(EFBIG));
    }
    text.resize(kept + kReadChunk);
    const ssize_t got = ::read(fd.get(), text.data() + kept, kReadChunk);
    const int error = errno;
    text.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) {
      break;
    }
    if (got < 0 && error != EINTR) {
      return tl::unexpected(io_error(error));
    }
  }
  if (!base::is_valid_utf8(text)) {
    return base::fail("stream did not contain valid UTF-8");
  }
  return text;
}

base::Result<ConnectionConfig> load_config(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  // toml++ 3.3.0, the reader Debian 12 ships, has undefined behaviour and
  // reachable assertions on a few inputs; the only other C++ reader there
  // (cpptoml) reads TOML 0.5 and reports errors by exceptions. So we keep
  // toml++ and let the check refuse exactly those inputs first.
  if (auto checked = osprel::check_toml_text(text); !checked) {
    return tl::unexpected(checked.error());
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    return base::fail(fmt::format("TOML parse error{}: {}", position(error.source()), error.description()));
  }
  const toml::table& root = parsed.table();

  ConnectionConfig config;
  bool have_type = false;
  bool have_mode = false;
  bool have_servers = false;
  for (const auto& [name, value] : root) {
    auto status = read_root_key(config, name.str(), value, have_type, have_mode, have_servers);
    if (!status) {
      return tl::unexpected(status.error());
    }
  }
  if (!have_type) return tl::unexpected(missing_field("Type", nullptr));
  if (!have_mode) return tl::unexpected(missing_field("WebRTCMode", nullptr));
  if (!have_servers) return tl::unexpected(missing_field("ICEServers", nullptr));
  return config;
}

std::string describe_config(const ConnectionConfig& config) {
  std::string servers;
  for (const auto& server : config.ICEServers) {
    servers += fmt::format("\n  ICEServer {{ URLs: [{}], Username: {}, Credential: {} }}", fmt::join(server.URLs, ", "),
                           quoted(server.Username), masked(server.Credential));
  }
  std::string cores = "None";
  if (config.PinnedCores) {
    cores = fmt::format("[{}]", fmt::join(*config.PinnedCores, ", "));
  }
  return fmt::format(
      "ConnectionConfig {{\nType: \"{}\",\nWebRTCMode: \"{}\",\nAddress: {},\nPort: {},\nICEServers: [{}],\n"
      "Ordered: {},\nConHost: {},\nPublish: {},\nPublishType: {},\nPublishEndpoint: {},\nPublishAuthType: {},\n"
      "PublishAuthUser: {},\nPublishAuthPass: {},\nPeerAuthType: {},\nPeerPSK: {},\nnsTimeout: {},\n"
      "sTimeTolerance: {},\nTimeoutCountMax: {},\nPinnedCores: {},\nICEListenAddressPort: {},\nOfferWaitSeconds: {},\n"
      "PublishSessionId: {}\n}}",
      config.Type, config.WebRTCMode, quoted(config.Address), quoted(config.Port), servers, plain(config.Ordered),
      plain(config.ConHost), plain(config.Publish), quoted(config.PublishType), quoted(config.PublishEndpoint),
      quoted(config.PublishAuthType), masked(config.PublishAuthUser), masked(config.PublishAuthPass),
      quoted(config.PeerAuthType), masked(config.PeerPSK), plain(config.nsTimeout), plain(config.sTimeTolerance),
      plain(config.TimeoutCountMax), cores, quoted(config.ICEListenAddressPort), plain(config.OfferWaitSeconds),
      plain(config.PublishSessionId));
}

}  // namespace grenlow
