// The handler's log lines and posts.
#include "session/peer_events.hpp"

#include "logging.hpp"

namespace grenlow {

std::string_view connection_state_text(rtc::RTCPeerConnectionState state) noexcept {
  using S = rtc::RTCPeerConnectionState;
  switch (state) {
    case S::Unspecified:
      return "Unspecified";
    case S::New:
      return "new";
    case S::Connecting:
      return "connecting";
    case S::Connected:
      return "connected";
    case S::Disconnected:
      return "disconnected";
    case S::Failed:
      return "failed";
    case S::Closed:
      return "closed";
  }
  return "Unspecified";
}

std::string_view gathering_state_text(rtc::RTCIceGatheringState state) noexcept {
  using S = rtc::RTCIceGatheringState;
  switch (state) {
    case S::Unspecified:
      return "Unspecified";
    case S::New:
      return "New";
    case S::Gathering:
      return "Gathering";
    case S::Complete:
      return "Complete";
  }
  return "Unspecified";
}

void PeerEventHandler::handle_gathering_state(rtc::RTCIceGatheringState state) {
  log().info("[ICE] Gathering state changed: {}", gathering_state_text(state));
  if (state == rtc::RTCIceGatheringState::Complete) {
    (void)gathering_.post();  // a full queue drops it
  }
}

void PeerEventHandler::handle_connection_state(rtc::RTCPeerConnectionState state) {
  log().info("[Connection] State changed: {}", connection_state_text(state));
  if (state == rtc::RTCPeerConnectionState::Connected) {
    log().info("[Connection] Peer connection established successfully.");
  } else if (state == rtc::RTCPeerConnectionState::Failed) {
    log().error("[Connection] Peer connection failed. Initiating shutdown.");
    (void)shutdown_.post();
  }
}

void PeerEventHandler::handle_remote_channel(std::shared_ptr<rtc::RTCDataChannel> channel) {
  log().info("[DataChannel] Remote opened a channel (ignoring in this logic).");
  if (channel) {
    // Nothing is forwarded over it, but its events must not pile up waiting
    // for a consumer: take them and let them go.
    channel->on_event([](const rtc::DataChannelEvent&) {});
    channel.reset();
  }
}

}  // namespace grenlow
