// The Authorization header that the WebSocket opening handshake carries, built
// from PublishAuthType, PublishAuthUser and PublishAuthPass.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "lib/connection_config.hpp"
#include "lib/secret.hpp"

namespace grenlow {

inline constexpr const char* kNoWsUserText = "No user specified for WS(S) basic auth.";

// PublishAuthType absent or "Basic": "Basic " and the base64 of
// "user:password" (RFC 7617 §2; the colon stays when there is no password).
// "Bearer": "Bearer " and PublishAuthUser unchanged (RFC 6750 §2.1).
// Any other value, the empty text included: no header (nullopt).
// Error kNoWsUserText when Basic or Bearer has no PublishAuthUser. The value
// carries credentials, so it is handed out as a Secret.
[[nodiscard]] base::Result<std::optional<osprel::Secret>> ws_authorization_value(
    const osprel::ConnectionConfig& config);

}  // namespace grenlow
