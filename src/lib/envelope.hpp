// The authenticated envelope of signaling texts that pass through an outside
// relay: a TimedMessage (the text and the time it was wrapped) written as
// JSON, and an HMAC-SHA256 of exactly that JSON text keyed with PeerPSK.
//
// On the wire (compact JSON, keys in this order):
//   {"MessageWithTime":"{\"Timestamp\":\"1700000000000000\",\"Message\":\"...\"}",
//    "MAC":"<64 lower-case hex digits>"}
// Timestamp is the decimal number of microseconds since 1970-01-01T00:00:00Z.
//
// The sender calls make_timed_message and make_authenticated_message; the
// receiver verify_authenticated_message, then check_message_time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"

namespace osprel {

struct TimedMessage {
  std::string Timestamp;
  std::string Message;

  friend bool operator==(const TimedMessage&, const TimedMessage&) = default;
};

struct HashAuthenticatedMessage {
  std::string MessageWithTime;  // the JSON text of a TimedMessage; the MAC covers exactly these bytes
  std::string MAC;              // HMAC-SHA256 of MessageWithTime, lower-case hex

  friend bool operator==(const HashAuthenticatedMessage&, const HashAuthenticatedMessage&) = default;
};

// The time check's refusal: Timestamp too far from the receiver's clock.
// Shown as the cause of a fatal report, the error reads as its name.
struct MessageTooOldOrTooNewError {
  static constexpr std::string_view kName = "MessageTooOldOrTooNewError";
  static constexpr std::string_view kDisplay = "Message too old or new";

  [[nodiscard]] static base::Error error() { return base::Error(std::string(kName)); }
};

inline constexpr std::uint64_t kDefaultTimeToleranceSeconds = 30;
inline constexpr std::size_t kMacSize = 32;

// The fatal texts raised from inside the envelope.
inline constexpr std::string_view kNoPeerPskText = "No peer PSK provided.";
inline constexpr std::string_view kUnableToSerializeText = "Unable to serialize.";

// What a check gives: the checked value, or the reason it was refused. The
// checks below wrap it in a base::Result whose own error is fatal for the
// run (PeerPSK absent, a clock before 1970, an impossible tolerance), while a
// refusal is left for the caller to judge.
template <class T>
using CheckOutcome = base::Result<T>;

using SystemTime = std::chrono::system_clock::time_point;

// Microseconds since 1970-01-01T00:00:00 UTC, rounded down. Fails for a time
// before 1970.
[[nodiscard]] base::Result<std::int64_t> unix_microseconds(SystemTime time);

// HMAC-SHA256 (RFC 2104 with SHA-256; RFC 4231 has the test vectors).
[[nodiscard]] base::Result<std::array<unsigned char, kMacSize>> hmac_sha256(std::string_view key,
                                                                            std::string_view data);

// Message is the text unchanged; Timestamp the current time (or now).
[[nodiscard]] base::Result<TimedMessage> make_timed_message(std::string message);
[[nodiscard]] base::Result<TimedMessage> make_timed_message(std::string message, SystemTime now);

// Fatal errors: "Unable to serialize." and "No peer PSK provided.".
[[nodiscard]] base::Result<HashAuthenticatedMessage> make_authenticated_message(const TimedMessage& timed,
                                                                                const ConnectionConfig& config);

// Decodes MAC, checks it against the HMAC of MessageWithTime made with
// PeerPSK in constant time, then reads the TimedMessage. Fatal: "No peer PSK
// provided." (only once MAC has been decoded). Refused: MAC not hex, not 32
// bytes or not equal; MessageWithTime not a TimedMessage.
[[nodiscard]] base::Result<CheckOutcome<TimedMessage>> verify_authenticated_message(
    const HashAuthenticatedMessage& envelope, const ConnectionConfig& config);

// Gives Message when |Timestamp - now| is strictly less than sTimeTolerance
// seconds (30 when absent). Refused: Timestamp not a signed 64-bit decimal
// integer; MessageTooOldOrTooNewError, its name followed by ": " and by how
// much the timestamp is behind or ahead of the clock and the tolerance
// ("... 31.250000 s behind this host's clock; the tolerance is 30 s").
// Fatal: a clock before 1970, a
// tolerance whose microseconds exceed the signed 64-bit range.
[[nodiscard]] base::Result<CheckOutcome<std::string>> check_message_time(const TimedMessage& timed,
                                                                         const ConnectionConfig& config);
[[nodiscard]] base::Result<CheckOutcome<std::string>> check_message_time(const TimedMessage& timed,
                                                                         const ConnectionConfig& config,
                                                                         SystemTime now);

// The JSON forms (see lib/json_pair.hpp for the exact rules).
[[nodiscard]] base::Result<std::string> write_timed_message(const TimedMessage& timed);
[[nodiscard]] base::Result<TimedMessage> read_timed_message(std::string_view text);
[[nodiscard]] base::Result<std::string> write_authenticated_message(const HashAuthenticatedMessage& envelope);
[[nodiscard]] base::Result<HashAuthenticatedMessage> read_authenticated_message(std::string_view text);

}  // namespace osprel
