// The configuration file -> its text -> ConnectionConfig, with the loader's
// exact error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"

namespace grenlow {

// The whole file at path as UTF-8 text, read without iostreams so that no
// read error (a directory, a device that fails) can become an exception.
// Errors: the I/O error's description, "Is a directory (os error 21)";
// "File too large (os error 27)" past 1 MiB; "stream did not contain valid
// UTF-8".
[[nodiscard]] base::Result<std::string> read_config_file(const std::string& path);

// Parses the configuration text (a leading UTF-8 byte-order mark is skipped).
// Unknown keys are ignored; the error text names the problem, the key and,
// where known, the line and column.
[[nodiscard]] base::Result<osprel::ConnectionConfig> load_config(std::string_view text);

// The record as it may be logged: every secret value masked.
[[nodiscard]] std::string describe_config(const osprel::ConnectionConfig& config);

}  // namespace grenlow
