// The PSK mode check and the envelope around the signaling texts.
#include "signaling/peer_auth.hpp"

#include <chrono>
#include <utility>

#include "logging.hpp"

namespace grenlow {

base::Status check_peer_auth_mode(const osprel::ConnectionConfig& config) {
  if (!config.PeerAuthType) return base::fail("no peer authentication type is configured");
  if (*config.PeerAuthType != kPskMode) {
    log().error("Unsupported peer authentication type: {}", *config.PeerAuthType);
    return base::fail("unsupported peer authentication type");
  }
  return {};
}

base::Result<std::string> open_peer_message(std::string_view text, const osprel::ConnectionConfig& config) {
  return open_peer_message(text, config, std::chrono::system_clock::now());
}

base::Result<std::string> open_peer_message(std::string_view text, const osprel::ConnectionConfig& config,
                                            osprel::SystemTime now) {
  auto envelope = osprel::read_authenticated_message(text);
  if (!envelope) return base::fail(kDeserializationErrorText, envelope.error());
  auto verified = osprel::verify_authenticated_message(*envelope, config);
  if (!verified) return tl::unexpected(verified.error());
  if (!*verified) return base::fail(kEnvelopeCheckErrorText, verified->error());
  auto message = osprel::check_message_time(**verified, config, now);
  if (!message) return tl::unexpected(message.error());
  if (!*message) return base::fail(kAuthenticationErrorText, message->error());
  return std::move(**message);
}

base::Result<std::string> seal_peer_message(std::string answer_text, const osprel::ConnectionConfig& config) {
  return seal_peer_message(std::move(answer_text), config, std::chrono::system_clock::now());
}

base::Result<std::string> seal_peer_message(std::string answer_text, const osprel::ConnectionConfig& config,
                                            osprel::SystemTime now) {
  auto timed = osprel::make_timed_message(std::move(answer_text), now);
  if (!timed) return tl::unexpected(timed.error());
  auto envelope = osprel::make_authenticated_message(*timed, config);
  if (!envelope) return tl::unexpected(envelope.error());
  auto text = osprel::write_authenticated_message(*envelope);
  if (!text) return base::fail(kSerializationErrorText, text.error());
  return std::move(*text);
}

}  // namespace grenlow
