// The [Pool] table, read with toml++ after the family's check of the text.
#include "pool_config.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "lib/toml_text_check.hpp"

namespace grenlow_pool {
namespace {

// Reads the [Pool] table and builds the configuration text for the sessions. The text is checked
// and parsed first, then the two counts are validated, and last the session text is put together
// from added root keys and the original text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[nodiscard]] base::Result<std::size_t> read_count(const toml::table& pool, std::string_view key, std::size_t fallback,
                                                   std::size_t least) {
  const toml::node* node = pool.get(key);
  // An absent key takes the fallback unchecked. A present one is compared as a signed number, so a
  // negative value is refused before the cast could turn it into a huge count.
  if (node == nullptr) return fallback;
  const auto* value = node->as_integer();
  if (value == nullptr || value->get() < static_cast<std::int64_t>(least) ||
      value->get() > static_cast<std::int64_t>(kMostSessions)) {
    return base::fail(fmt::format("[Pool] {} must be an integer from {} to {}", key, least, kMostSessions));
  }
  return static_cast<std::size_t>(value->get());
}

}  // namespace

base::Result<PoolConfig> parse_pool_config(std::string_view text) {
  // Removed up front because keys may be put before the text, and a mark in the middle would not
  // be valid TOML.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (auto checked = osprel::check_toml_text(text); !checked) return tl::unexpected(checked.error());
  auto parsed = toml::parse(text);
  if (!parsed) return base::fail(fmt::format("TOML parse error: {}", parsed.error().description()));
  const toml::table& root = parsed.table();

  PoolConfig config;
  if (const toml::node* pool = root.get("Pool"); pool != nullptr) {
    const toml::table* table = pool->as_table();
    if (table == nullptr) return base::fail("Pool must be a table ([Pool])");
    // Unknown keys are refused, so a misspelt one cannot silently leave a default in force.
    for (const auto& [key, value] : *table) {
      if (key.str() != "Waiting" && key.str() != "MaxSessions") {
        return base::fail(fmt::format("[Pool] has no key {} (Waiting, MaxSessions)", key.str()));
      }
    }
    auto waiting = read_count(*table, "Waiting", config.waiting, 1);
    if (!waiting) return tl::unexpected(waiting.error());
    // Without MaxSessions, the default rises to Waiting if that is larger: with a default of 16,
    // Waiting = 20 gives 20. An explicit MaxSessions below Waiting is an error.
    auto sessions = read_count(*table, "MaxSessions", std::max(config.sessions, *waiting), 1);
    if (!sessions) return tl::unexpected(sessions.error());
    if (*sessions < *waiting) return base::fail("[Pool] MaxSessions must be at least Waiting");
    config.waiting = *waiting;
    config.sessions = *sessions;
  }

  // Root keys come before the first table, so the added ones go first.
  if (!root.contains("OfferWaitSeconds")) config.session_text += "OfferWaitSeconds = 0\n";
  if (!root.contains("PublishSessionId")) config.session_text += "PublishSessionId = true\n";
  config.session_text += text;
  return config;
}

}  // namespace grenlow_pool
