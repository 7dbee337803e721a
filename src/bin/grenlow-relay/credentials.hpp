// Who may connect: the answerers' Authorization (Basic or Bearer) and the
// offerers' optional URL token, checked against SHA-256 digests from the
// configuration, so that the relay's files hold no secret in the clear.
// Digests are compared in constant time; so is a Basic user name.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace relay {

using Digest = std::array<unsigned char, 32>;

// One answerer's credential: a Bearer token, or a Basic user and password.
struct AnswererCredential {
  std::optional<std::string> user;  // Basic when present, Bearer otherwise
  Digest secret_sha256{};           // of the token or of the password
};

// The SHA-256 of text.
[[nodiscard]] Digest sha256(std::string_view text);

// 64 hexadecimal digits (either case) to a digest.
[[nodiscard]] base::Result<Digest> parse_digest(std::string_view hex);

enum class AuthorizationCheck {
  absent,    // no Authorization header: an offerer
  accepted,  // a configured answerer
  refused,   // a header that matches no credential, or that cannot be read
};

// The Authorization header's value (nullopt when absent) against the
// configured answerers: "Bearer <token>" (RFC 6750 §2.1) or "Basic
// <base64 of user:password>" (RFC 7617 §2); the scheme is case-insensitive.
[[nodiscard]] AuthorizationCheck check_authorization(std::optional<std::string_view> header,
                                                     const std::vector<AnswererCredential>& answerers);

// The offerer's "token" query parameter against the configured digest: no
// digest configured accepts everything; otherwise the token must be present
// and match.
[[nodiscard]] bool check_offerer_token(std::optional<std::string_view> token, const std::optional<Digest>& expected);

}  // namespace relay
