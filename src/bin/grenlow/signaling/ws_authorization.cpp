// Authorization header value for the WebSocket opening handshake.
#include "signaling/ws_authorization.hpp"

#include <string>
#include <string_view>

#include "lib/encoding.hpp"

namespace grenlow {
namespace {

// A header field value ends at CR or LF (RFC 9110 §5.5); a token carrying one
// would split the handshake request and smuggle in header lines of its own.
[[nodiscard]] bool fits_in_header(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Result<std::optional<osprel::Secret>> ws_authorization_value(const osprel::ConnectionConfig& config) {
  const bool basic = !config.PublishAuthType || *config.PublishAuthType == "Basic";
  const bool bearer = config.PublishAuthType && *config.PublishAuthType == "Bearer";
  if (!basic && !bearer) return std::nullopt;
  if (!config.PublishAuthUser) return base::fail(kNoWsUserText);

  const std::string& user = config.PublishAuthUser->expose();
  if (bearer) {
    if (!fits_in_header(user)) {
      return base::fail("The WS(S) bearer token cannot be sent: it contains a line break or a NUL character.");
    }
    return osprel::Secret("Bearer " + user);
  }

  // RFC 7617 §2: user-pass = user-id ":" password, base64-encoded as a whole.
  std::string user_pass = user;
  user_pass += ':';
  if (config.PublishAuthPass) user_pass += config.PublishAuthPass->expose();
  return osprel::Secret("Basic " + osprel::base64_encode(user_pass));
}

}  // namespace grenlow
