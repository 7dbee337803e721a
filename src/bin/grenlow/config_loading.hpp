// TOML text -> ConnectionConfig, with the loader's exact error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"

namespace grenlow {

// Parses the configuration text (a leading UTF-8 byte-order mark is skipped).
// Unknown keys are ignored; the error text names the problem, the key and,
// where known, the line and column.
[[nodiscard]] base::Result<osprel::ConnectionConfig> load_config(std::string_view text);

// The record as it may be logged: every secret value masked.
[[nodiscard]] std::string describe_config(const osprel::ConnectionConfig& config);

}  // namespace grenlow
