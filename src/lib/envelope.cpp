// Sealing and checking of the authenticated envelope.
#include "lib/envelope.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "lib/encoding.hpp"
#include "lib/json_pair.hpp"

namespace osprel {
namespace {

constexpr JsonPairFields kTimedMessageFields{"TimedMessage", "Timestamp", "Message"};
constexpr JsonPairFields kEnvelopeFields{"HashAuthenticatedMessage", "MessageWithTime", "MAC"};

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The last OpenSSL error of this thread, for an error text.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// A signed 64-bit decimal integer: optional "+" or "-", one or more digits,
// nothing else.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit; accumulate in 128 bits and stop past that.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  unsigned __int128 magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  const auto value = static_cast<__int128>(magnitude);
  return static_cast<std::int64_t>(negative ? -value : value);
}

std::optional<std::int64_t> tolerance_microseconds(const ConnectionConfig& config) {
  const std::uint64_t seconds = config.sTimeTolerance.value_or(kDefaultTimeToleranceSeconds);
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds) * kMicrosPerSecond;
}

}  // namespace

base::Result<std::int64_t> unix_microseconds(SystemTime time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return base::fail("the system clock is before 1970-01-01T00:00:00Z");
  }
  // The clock counts in nanoseconds or coarser, so the count in microseconds
  // is never larger than the clock's own and fits in 64 bits.
  return std::chrono::floor<std::chrono::microseconds>(since_epoch).count();
}

base::Result<std::array<unsigned char, kMacSize>> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, kMacSize> mac{};
  std::size_t mac_size = 0;
  // A null key would mean "no key set"; the empty key is a valid key.
  static constexpr unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  const auto* data_bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), data_bytes, data.size(), mac.data(),
                mac.size(), &mac_size) == nullptr ||
      mac_size != mac.size()) {
    return base::fail("HMAC-SHA256 failed: " + openssl_error_text());
  }
  return mac;
}

base::Result<TimedMessage> make_timed_message(std::string message) {
  return make_timed_message(std::move(message), std::chrono::system_clock::now());
}

base::Result<TimedMessage> make_timed_message(std::string message, SystemTime now) {
  auto micros = unix_microseconds(now);
  if (!micros) return tl::unexpected(micros.error());
  return TimedMessage{std::to_string(*micros), std::move(message)};
}

base::Result<HashAuthenticatedMessage> make_authenticated_message(const TimedMessage& timed,
                                                                  const ConnectionConfig& config) {
  auto text = write_timed_message(timed);
  if (!text) return base::fail(kUnableToSerializeText, text.error());
  if (!config.PeerPSK) return base::fail(std::string(kNoPeerPskText));
  auto mac = hmac_sha256(config.PeerPSK->expose(), *text);
  if (!mac) return tl::unexpected(mac.error());
  return HashAuthenticatedMessage{std::move(*text), hex_encode(*mac)};
}

base::Result<CheckOutcome<TimedMessage>> verify_authenticated_message(const HashAuthenticatedMessage& envelope,
                                                                      const ConnectionConfig& config) {
  using Outcome = CheckOutcome<TimedMessage>;
  auto received = hex_decode(envelope.MAC);
  if (!received) return Outcome(base::fail("MAC is not hexadecimal", received.error()));
  if (!config.PeerPSK) return base::fail(std::string(kNoPeerPskText));
  auto expected = hmac_sha256(config.PeerPSK->expose(), envelope.MessageWithTime);
  if (!expected) return tl::unexpected(expected.error());
  // The length is public; the bytes are compared in constant time.
  if (received->size() != expected->size() ||
      CRYPTO_memcmp(received->data(), expected->data(), expected->size()) != 0) {
    return Outcome(base::fail("MAC mismatch"));
  }
  auto timed = read_timed_message(envelope.MessageWithTime);
  if (!timed) return Outcome(base::fail("MessageWithTime", timed.error()));
  return Outcome(std::move(*timed));
}

base::Result<CheckOutcome<std::string>> check_message_time(const TimedMessage& timed, const ConnectionConfig& config) {
  return check_message_time(timed, config, std::chrono::system_clock::now());
}

base::Result<CheckOutcome<std::string>> check_message_time(const TimedMessage& timed, const ConnectionConfig& config,
                                                           SystemTime now) {
  using Outcome = CheckOutcome<std::string>;
  const auto timestamp = parse_timestamp(timed.Timestamp);
  if (!timestamp) {
    return Outcome(base::fail("Timestamp is not a signed 64-bit decimal integer: \"" + timed.Timestamp + "\""));
  }
  auto clock = unix_microseconds(now);
  if (!clock) return tl::unexpected(clock.error());
  const auto tolerance = tolerance_microseconds(config);
  if (!tolerance) {
    return base::fail("sTimeTolerance of " + std::to_string(*config.sTimeTolerance) +
                      " seconds is too large: its microseconds exceed the signed 64-bit range");
  }
  // Both operands are 64-bit, so the difference is exact in 128 bits.
  const __int128 difference = static_cast<__int128>(*timestamp) - static_cast<__int128>(*clock);
  const __int128 distance = difference < 0 ? -difference : difference;
  if (distance >= *tolerance) {
    // The error's name stays its text; how far off the clocks are, and how
    // far they may be, follow it as the detail.
    const auto whole = static_cast<std::uint64_t>(distance / kMicrosPerSecond);
    const auto micros = static_cast<std::uint64_t>(distance % kMicrosPerSecond);
    const std::string detail = fmt::format("the timestamp is {}.{:06} s {} this host's clock; the tolerance is {} s",
                                           whole, micros, difference < 0 ? "behind" : "ahead of",
                                           config.sTimeTolerance.value_or(kDefaultTimeToleranceSeconds));
    return Outcome(tl::unexpected(base::Error::wrap(MessageTooOldOrTooNewError::kName, base::Error(detail))));
  }
  return Outcome(timed.Message);
}

base::Result<std::string> write_timed_message(const TimedMessage& timed) {
  return write_json_pair(kTimedMessageFields, timed.Timestamp, timed.Message);
}

base::Result<TimedMessage> read_timed_message(std::string_view text) {
  auto pair = read_json_pair(text, kTimedMessageFields);
  if (!pair) return tl::unexpected(pair.error());
  return TimedMessage{std::move(pair->first), std::move(pair->second)};
}

base::Result<std::string> write_authenticated_message(const HashAuthenticatedMessage& envelope) {
  return write_json_pair(kEnvelopeFields, envelope.MessageWithTime, envelope.MAC);
}

base::Result<HashAuthenticatedMessage> read_authenticated_message(std::string_view text) {
  auto pair = read_json_pair(text, kEnvelopeFields);
  if (!pair) return tl::unexpected(pair.error());
  return HashAuthenticatedMessage{std::move(pair->first), std::move(pair->second)};
}

}  // namespace osprel
