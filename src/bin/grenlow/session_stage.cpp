// Placeholder until the peer connection stage is wired.
#include "run_sequence.hpp"

namespace grenlow {

int run_after_offer(RunContext& /*context*/, rtc::RTCSessionDescription /*offer*/) {
  return fatal("Failed creating a WebRTC Data Channel.: the peer connection is not built yet");
}

}  // namespace grenlow
