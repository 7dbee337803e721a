// Session identifiers from OpenSSL's RAND_bytes.
#include "signaling/session_id.hpp"

#include <array>

#include <openssl/rand.h>

namespace grenlow {

// Turns 16 random bytes into 32 hexadecimal digits, high half of each byte first (0xa7 gives
// "a7"), and stores them in the configuration only when publishing is asked for; a generator
// failure is returned as an error.
base::Result<std::string> make_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::fail("Cannot make a session identifier: OpenSSL's random generator failed");
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

base::Status name_session(osprel::ConnectionConfig& config) {
  // Cleared first, so an earlier identifier survives neither the switched-off case nor a failed
  // generator.
  config.SessionId.reset();
  if (!config.PublishSessionId.value_or(false)) return {};
  auto id = make_session_id();
  if (!id) return tl::unexpected(id.error());
  config.SessionId = std::move(*id);
  return {};
}

}  // namespace grenlow
