// The relay's TOML configuration, read with toml++ (no exceptions) after the
// shared text pre-check.
#include "relay_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <toml++/toml.h>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "lib/toml_text_check.hpp"

namespace relay {

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{1024} * 1024;

[[nodiscard]] std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  return begin.line == 0 ? std::string() : fmt::format(" at line {} column {}", begin.line, begin.column);
}

[[nodiscard]] tl::unexpected<base::Error> key_error(std::string_view key, const toml::node& node,
                                                    std::string_view what) {
  return base::fail(fmt::format("key `{}`{}: {}", key, where(node), what));
}

[[nodiscard]] base::Result<std::string> text_of(std::string_view key, const toml::node& node) {
  if (const auto* value = node.as_string()) return value->get();
  return key_error(key, node, "expected a string");
}

[[nodiscard]] base::Result<std::uint64_t> count_of(std::string_view key, const toml::node& node, std::uint64_t low,
                                                   std::uint64_t high) {
  const auto* value = node.as_integer();
  if (value == nullptr) return key_error(key, node, "expected an integer");
  const std::int64_t number = value->get();
  if (number < 0 || static_cast<std::uint64_t>(number) < low || static_cast<std::uint64_t>(number) > high) {
    return key_error(key, node, fmt::format("expected an integer from {} to {}", low, high));
  }
  return static_cast<std::uint64_t>(number);
}

[[nodiscard]] base::Result<Digest> digest_of(std::string_view key, const toml::node& node) {
  auto text = text_of(key, node);
  if (!text) return tl::unexpected(text.error());
  auto digest = parse_digest(*text);
  if (!digest) return key_error(key, node, digest.error().text());
  return *digest;
}

[[nodiscard]] base::Status read_limits(const toml::table& table, RelayConfig& config) {
  for (const auto& [name, node] : table) {
    const std::string_view key = name.str();
    constexpr std::uint64_t kDay = std::uint64_t{24} * 3600;
    base::Result<std::uint64_t> n = 0;
    if (key == "message_bytes") {
      if (n = count_of(key, node, 1024, std::uint64_t{16} * 1024 * 1024); n) config.message_bytes = *n;
    } else if (key == "parked_offers_per_path") {
      if (n = count_of(key, node, 1, 1024); n) config.pairing.parked_offers = *n;
    } else if (key == "connections_per_address") {
      if (n = count_of(key, node, 1, 65536); n) config.connections_per_address = *n;
    } else if (key == "connections") {
      if (n = count_of(key, node, 1, 1 << 20); n) config.connections = *n;
    } else if (key == "answerer_reserve") {
      if (n = count_of(key, node, 0, 1 << 20); n) config.answerer_reserve = *n;
    } else if (key == "offers_per_address") {
      if (n = count_of(key, node, 1, 1024); n) config.offers_per_address = *n;
    } else if (key == "ipv4_prefix") {
      if (n = count_of(key, node, 8, 32); n) config.ipv4_prefix = static_cast<unsigned>(*n);
    } else if (key == "ipv6_prefix") {
      if (n = count_of(key, node, 16, 128); n) config.ipv6_prefix = static_cast<unsigned>(*n);
    } else if (key == "connections_per_second") {
      if (n = count_of(key, node, 1, 100000); n) config.address_limits.connections_per_second = double(*n);
    } else if (key == "offers_per_second") {
      if (n = count_of(key, node, 1, 100000); n) config.address_limits.offers_per_second = double(*n);
    } else if (key == "auth_failures") {
      if (n = count_of(key, node, 1, 1000); n) config.address_limits.auth_failures = *n;
    } else if (key == "auth_lockout_seconds") {
      if (n = count_of(key, node, 1, kDay); n) config.address_limits.auth_lockout = std::chrono::seconds(*n);
    } else if (key == "answerer_window_seconds") {
      if (n = count_of(key, node, 0, kDay); n) config.pairing.answerer_window = std::chrono::seconds(*n);
    } else if (key == "late_answer_seconds") {
      if (n = count_of(key, node, 0, kDay); n) config.pairing.late_answer_window = std::chrono::seconds(*n);
    } else if (key == "paths") {
      if (n = count_of(key, node, 1, 1 << 20); n) config.paths = *n;
    } else if (key == "settle_ms") {
      if (n = count_of(key, node, 0, 60000); n) config.pairing.settle = std::chrono::milliseconds(*n);
    } else if (key == "parked_offer_seconds") {
      if (n = count_of(key, node, 1, kDay); n) config.pairing.parked_timeout = std::chrono::seconds(*n);
    } else if (key == "in_flight_seconds") {
      if (n = count_of(key, node, 1, kDay); n) config.pairing.flight_timeout = std::chrono::seconds(*n);
    } else if (key == "idle_seconds") {
      if (n = count_of(key, node, 1, kDay); n) config.idle_timeout = std::chrono::seconds(*n);
    } else if (key == "opening_seconds") {
      if (n = count_of(key, node, 1, 3600); n) config.opening_timeout = std::chrono::seconds(*n);
    } else {
      return key_error(key, node, "unknown key in [limits]");
    }
    if (!n) return tl::unexpected(n.error());
  }
  return {};
}

[[nodiscard]] base::Result<AnswererCredential> read_answerer(const toml::node& entry) {
  const auto* table = entry.as_table();
  if (table == nullptr) return key_error("answerer", entry, "expected a table ([[answerer]])");
  AnswererCredential credential;
  std::optional<Digest> token;
  std::optional<Digest> password;
  for (const auto& [name, node] : *table) {
    const std::string_view key = name.str();
    if (key == "user") {
      auto user = text_of(key, node);
      if (!user) return tl::unexpected(user.error());
      if (user->find(':') != std::string::npos) return key_error(key, node, "a Basic user name has no colon");
      credential.user = *user;
    } else if (key == "token_sha256" || key == "password_sha256") {
      auto digest = digest_of(key, node);
      if (!digest) return tl::unexpected(digest.error());
      (key == "token_sha256" ? token : password) = *digest;
    } else {
      return key_error(key, node, "unknown key in [[answerer]] (user, password_sha256, token_sha256)");
    }
  }
  if (credential.user && password && !token) {
    credential.secret_sha256 = *password;
  } else if (!credential.user && token && !password) {
    credential.secret_sha256 = *token;
  } else {
    return key_error("answerer", entry, "give either user and password_sha256 (Basic) or token_sha256 (Bearer)");
  }
  return credential;
}

}  // namespace

std::size_t offerer_connections(const RelayConfig& config) {
  const std::size_t reserve = config.answerer_reserve.value_or(config.connections / 8);
  return config.connections - std::min(reserve, config.connections);
}

base::Result<RelayConfig> parse_relay_config(std::string_view text) {
  if (auto checked = osprel::check_toml_text(text); !checked) return tl::unexpected(checked.error());
  auto parsed = toml::parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    const auto& begin = error.source().begin;
    return base::fail(
        fmt::format("TOML parse error at line {} column {}: {}", begin.line, begin.column, error.description()));
  }
  RelayConfig config;
  for (const auto& [name, node] : parsed.table()) {
    const std::string_view key = name.str();
    base::Status status;
    if (key == "address" || key == "certificate" || key == "private_key" || key == "static_dir" ||
        key == "tls_min_version" || key == "tls_ciphers" || key == "metrics_address") {
      auto value = text_of(key, node);
      if (!value) return tl::unexpected(value.error());
      if (key == "tls_min_version") {
        if (*value != "1.2" && *value != "1.3") return key_error(key, node, "expected \"1.2\" or \"1.3\"");
        config.tls_min_version = *value;
      }
      if (key == "tls_ciphers") {
        if (value->empty()) return key_error(key, node, "expected an OpenSSL cipher list");
        config.tls_ciphers = *value;
      }
      if (key == "address") config.address = *value;
      if (key == "metrics_address") config.metrics_address = *value;
      if (key == "certificate") config.certificate = *value;
      if (key == "private_key") config.private_key = *value;
      if (key == "static_dir") config.static_dir = *value;
    } else if (key == "port" || key == "metrics_port") {
      auto port = count_of(key, node, 0, std::numeric_limits<std::uint16_t>::max());
      if (!port) return tl::unexpected(port.error());
      (key == "port" ? config.port : config.metrics_port.emplace()) = static_cast<std::uint16_t>(*port);
    } else if (key == "offerer_token_sha256") {
      auto digest = digest_of(key, node);
      if (!digest) return tl::unexpected(digest.error());
      config.offerer_token_sha256 = *digest;
    } else if (key == "trusted_proxies") {
      const auto* entries = node.as_array();
      if (entries == nullptr) return key_error(key, node, "expected an array of addresses or networks");
      for (const auto& entry : *entries) {
        auto text = text_of(key, entry);
        if (!text) return tl::unexpected(text.error());
        auto network = parse_network(*text);
        if (!network) return key_error(key, entry, network.error().text());
        config.trusted_proxies.push_back(*network);
      }
    } else if (key == "limits") {
      const auto* table = node.as_table();
      if (table == nullptr) return key_error(key, node, "expected a table");
      status = read_limits(*table, config);
    } else if (key == "answerer") {
      const auto* entries = node.as_array();
      if (entries == nullptr) return key_error(key, node, "expected an array of tables ([[answerer]])");
      for (const auto& entry : *entries) {
        auto credential = read_answerer(entry);
        if (!credential) return tl::unexpected(credential.error());
        config.answerers.push_back(std::move(*credential));
      }
    } else {
      return key_error(key, node, "unknown key");
    }
    if (!status) return tl::unexpected(status.error());
  }
  if (config.certificate.has_value() != config.private_key.has_value()) {
    return base::fail("certificate and private_key go together (wss needs both)");
  }
  if (config.answerers.empty()) return base::fail("no [[answerer]]: no grenlow could connect");
  if (config.answerer_reserve && *config.answerer_reserve >= config.connections) {
    return base::fail("[limits] answerer_reserve must be below connections (offerers need room too)");
  }
  return config;
}

base::Result<RelayConfig> load_relay_config(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(fmt::format("{}: {}", path, base::errno_text(errno)));
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(fmt::format("{}: {}", path, base::errno_text(errno)));
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxFileBytes) return base::fail(fmt::format("{}: larger than 1 MiB", path));
  }
  auto config = parse_relay_config(text);
  if (!config) return base::fail(path, config.error());
  return config;
}

}  // namespace relay
