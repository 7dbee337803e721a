// grenlow-offer through a grenlow-relay path, as the browser library does
// it: the offer text sealed in the envelope keyed with the PSK goes out as
// one text message on a WebSocket without Authorization, the answer envelope
// comes back on the same connection and is opened with the same key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "lib/secret.hpp"

namespace grenlow_offer {

// The PSK never comes from the command line (other users see it there).
inline constexpr const char* kPskVariable = "GRENLOW_PSK";

struct RelaySettings {
  std::string url;  // ws:// or wss:// URL of the relay path, ?token=... included
  osprel::Secret psk;
  std::uint64_t tolerance_seconds = 30;  // the envelope's clock tolerance
};

// The PSK: the file's first line (a trailing line end dropped) when a file is
// given, else GRENLOW_PSK. Errors say which was missing or unreadable; the
// key's value is never part of one.
[[nodiscard]] base::Result<osprel::Secret> load_psk(const std::optional<std::string>& file);

// The answer text for an offer text, within limit.
[[nodiscard]] base::Result<std::string> exchange_through_relay(const std::string& offer_text,
                                                               const RelaySettings& relay, std::chrono::seconds limit);

}  // namespace grenlow_offer
