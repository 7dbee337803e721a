// The run's session identifier: 128 random bits that both relay connections
// carry in the Grenlow-Session handshake header, so that a relay can tell
// which intake and which publishing connection belong to one session.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"

namespace grenlow {

inline constexpr std::string_view kSessionHeader = "Grenlow-Session";

// 16 bytes from OpenSSL's CSPRNG as 32 lower-case hexadecimal digits.
[[nodiscard]] base::Result<std::string> make_session_id();

// Sets config.SessionId to a fresh identifier when PublishSessionId is true;
// leaves it absent otherwise.
[[nodiscard]] base::Status name_session(osprel::ConnectionConfig& config);

}  // namespace grenlow
