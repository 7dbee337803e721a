// Peer authentication of the signaling texts that pass through the WebSocket
// endpoint. PeerAuthType "PSK" (the only mode) wraps them in the envelope of
// lib/envelope.hpp keyed with PeerPSK. The console path never uses it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"
#include "lib/envelope.hpp"

namespace grenlow {

inline constexpr std::string_view kPskMode = "PSK";
inline constexpr std::string_view kDeserializationErrorText = "Deserialization error.";
inline constexpr std::string_view kEnvelopeCheckErrorText = "An error occured while deserializing.";
inline constexpr std::string_view kAuthenticationErrorText = "Authentication error.";
inline constexpr std::string_view kSerializationErrorText = "Serialization error";

// Whether the intake may read the first message: only when PeerAuthType is
// exactly "PSK". A present other value (any case, spaces, empty) is logged at
// error level as "Unsupported peer authentication type: {PeerAuthType}". The
// error is a cause for the intake's own fatal text: "no peer authentication
// type is configured" or "unsupported peer authentication type".
[[nodiscard]] base::Status check_peer_auth_mode(const osprel::ConnectionConfig& config);

// The offer text inside the first message's envelope. Errors, each followed
// by its cause: "Deserialization error." (not an envelope in JSON form), "An
// error occured while deserializing." (MAC not hex or not matching, or not a
// TimedMessage inside), "Authentication error." (Timestamp not an integer or
// outside sTimeTolerance; the cause then reads "MessageTooOldOrTooNewError"
// and how far the clocks are apart),
// and "No peer PSK provided." (once MAC has been decoded).
[[nodiscard]] base::Result<std::string> open_peer_message(std::string_view text,
                                                          const osprel::ConnectionConfig& config);
[[nodiscard]] base::Result<std::string> open_peer_message(std::string_view text, const osprel::ConnectionConfig& config,
                                                          osprel::SystemTime now);

// The text to send for the answer text: the envelope's JSON form, stamped
// with the time of sealing. Errors: "No peer PSK provided.", "Serialization
// error: ...", and the clock's own.
[[nodiscard]] base::Result<std::string> seal_peer_message(std::string answer_text,
                                                          const osprel::ConnectionConfig& config);
[[nodiscard]] base::Result<std::string> seal_peer_message(std::string answer_text,
                                                          const osprel::ConnectionConfig& config,
                                                          osprel::SystemTime now);

}  // namespace grenlow
