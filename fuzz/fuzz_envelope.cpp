// Fuzzes the signaling envelope as a receiver opens it: the JSON form, the
// MAC check with PeerPSK and the time check. The first byte picks what the
// rest is:
//   0: the envelope text as it comes from the relay (a MAC that matches is
//      out of the fuzzer's reach, so this exercises the refusals);
//   1: a MessageWithTime text, sealed here with the right MAC, so that the
//      TimedMessage reader and the time check see fuzzed input;
//   2: eight bytes of sTimeTolerance, then a Timestamp for the time check.
// Whatever is read must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/encoding.hpp"
#include "lib/envelope.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPsk = "correct horse battery staple";
// 2023-11-14T22:13:20Z, the time of the checked-in envelopes.
const osprel::SystemTime kNow{std::chrono::seconds(1'700'000'000)};

osprel::ConnectionConfig receiver(std::optional<std::uint64_t> tolerance = std::nullopt) {
  osprel::ConnectionConfig config;
  config.PeerPSK = osprel::Secret(std::string(kPsk));
  config.sTimeTolerance = tolerance;
  return config;
}

void check_time(const osprel::TimedMessage& timed, const osprel::ConnectionConfig& config) {
  auto outcome = osprel::check_message_time(timed, config, kNow);
  if (outcome && *outcome && **outcome != timed.Message) std::abort();
}

void open(const osprel::HashAuthenticatedMessage& envelope) {
  const auto config = receiver();
  auto verified = osprel::verify_authenticated_message(envelope, config);
  if (!verified) std::abort();  // fatal only without PeerPSK, which is set
  if (!*verified) return;
  auto written = osprel::write_timed_message(**verified);
  if (written) {
    auto back = osprel::read_timed_message(*written);
    if (!back || !(*back == **verified)) std::abort();
  }
  check_time(**verified, config);
}

void open_text(std::string_view text) {
  auto envelope = osprel::read_authenticated_message(text);
  if (!envelope) return;
  auto written = osprel::write_authenticated_message(*envelope);
  if (written) {
    auto back = osprel::read_authenticated_message(*written);
    if (!back || !(*back == *envelope)) std::abort();
  }
  open(*envelope);
}

void open_sealed(std::string_view message_with_time) {
  auto mac = osprel::hmac_sha256(kPsk, message_with_time);
  if (!mac) std::abort();
  const osprel::HashAuthenticatedMessage envelope{std::string(message_with_time), osprel::hex_encode(*mac)};
  auto verified = osprel::verify_authenticated_message(envelope, receiver());
  if (!verified) std::abort();
  if (*verified) {
    // The MAC matched, so only the TimedMessage reader may refuse.
    if (!osprel::read_timed_message(message_with_time)) std::abort();
  }
  open(envelope);
  if (auto written = osprel::write_authenticated_message(envelope)) open_text(*written);
}

void check_timestamp(std::string_view rest) {
  if (rest.size() < sizeof(std::uint64_t)) return;
  std::uint64_t tolerance = 0;
  std::memcpy(&tolerance, rest.data(), sizeof tolerance);
  const osprel::TimedMessage timed{std::string(rest.substr(sizeof tolerance)), "m"};
  check_time(timed, receiver(tolerance));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      open_text(rest);
      break;
    case 1:
      open_sealed(rest);
      break;
    default:
      check_timestamp(rest);
      break;
  }
  return 0;
}
