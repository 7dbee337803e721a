// The relay exchange on grenlow's own WebSocket client and envelope code.
#include "relay_signaling.hpp"

#include <cstdlib>
#include <fstream>

#include "signaling/peer_auth.hpp"
#include "signaling/websocket.hpp"

namespace grenlow_offer {

// Provides the key and the message exchange for signaling through a relay. load_psk runs first and
// its result goes into RelaySettings; exchange_through_relay then seals the offer, sends it and
// opens the reply, and the first step that fails ends the exchange with its error.
base::Result<osprel::Secret> load_psk(const std::optional<std::string>& file) {
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return base::fail("cannot read the PSK file " + *file);
    // getline removes the '\n' but leaves the '\r' of a CRLF file, which would otherwise become
    // part of the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return base::fail("the PSK file " + *file + " holds an empty first line");
    return osprel::Secret(std::move(line));
  }
  const char* value = std::getenv(kPskVariable);
  if (value == nullptr || *value == '\0') {
    return base::fail(std::string("--relay needs the PSK: --psk-file FILE or the environment variable ") +
                      kPskVariable);
  }
  return osprel::Secret(value);
}

base::Result<std::string> exchange_through_relay(const std::string& offer_text, const RelaySettings& relay,
                                                 std::chrono::seconds limit) {
  osprel::ConnectionConfig config;
  config.PublishEndpoint = relay.url;
  // An offerer has no Authorization: the relay tells answerers by it.
  config.PublishAuthType = "None";
  config.PeerAuthType = std::string(grenlow::kPskMode);
  config.PeerPSK = relay.psk;
  config.sTimeTolerance = relay.tolerance_seconds;

  // Sealing and opening share one config, so key and clock tolerance are the same in both
  // directions.
  auto sealed = grenlow::seal_peer_message(offer_text, config);
  if (!sealed) return tl::unexpected(sealed.error());
  auto reply = grenlow::exchange_ws_offer(*sealed, config, limit);
  if (!reply) return tl::unexpected(reply.error());
  return grenlow::open_peer_message(*reply, config);
}

}  // namespace grenlow_offer
