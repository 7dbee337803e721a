// Authorization checks against configured SHA-256 digests.
#include "credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "lib/encoding.hpp"

namespace relay {

namespace {

[[nodiscard]] bool same(const Digest& a, const Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Constant time in the configured name's length for names of equal length;
// a different length is refused without looking at the bytes.
[[nodiscard]] bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

[[nodiscard]] bool scheme_is(std::string_view value, std::string_view scheme) {
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return false;
  return std::equal(scheme.begin(), scheme.end(), value.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

[[nodiscard]] std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  // EVP_Digest with SHA-256 fails only when OpenSSL cannot allocate; the
  // zero digest left then matches nothing a configuration can hold by chance.
  (void)EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

base::Result<Digest> parse_digest(std::string_view hex) {
  auto bytes = osprel::hex_decode(hex);
  if (!bytes || bytes->size() != Digest{}.size()) return base::fail("expected 64 hexadecimal digits (a SHA-256)");
  Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

AuthorizationCheck check_authorization(std::optional<std::string_view> header,
                                       const std::vector<AnswererCredential>& answerers) {
  if (!header) return AuthorizationCheck::absent;
  const std::string_view value = *header;
  bool matched = false;
  if (scheme_is(value, "Bearer")) {
    const Digest digest = sha256(trim_spaces(value.substr(7)));
    // Every credential is looked at, so the time taken tells nothing of which matched.
    for (const AnswererCredential& credential : answerers) {
      if (!credential.user && same(digest, credential.secret_sha256)) matched = true;
    }
  } else if (scheme_is(value, "Basic")) {
    auto decoded = osprel::base64_decode(trim_spaces(value.substr(6)));
    if (!decoded) return AuthorizationCheck::refused;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return AuthorizationCheck::refused;
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    const Digest digest = sha256(std::string_view(*decoded).substr(colon + 1));
    for (const AnswererCredential& credential : answerers) {
      if (credential.user && same_text(user, *credential.user) && same(digest, credential.secret_sha256)) {
        matched = true;
      }
    }
  }
  return matched ? AuthorizationCheck::accepted : AuthorizationCheck::refused;
}

bool check_offerer_token(std::optional<std::string_view> token, const std::optional<Digest>& expected) {
  if (!expected) return true;
  if (!token) return false;
  return same(sha256(*token), *expected);
}

}  // namespace relay
