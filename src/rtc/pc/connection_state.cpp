// The peer connection's state machine.
#include "pc/connection_state.hpp"

namespace rtc::pc {

ConnectionState::Timer ConnectionState::timer() const noexcept {
  switch (state_) {
    case RTCPeerConnectionState::Connecting:
      return Timer::Connecting;
    case RTCPeerConnectionState::Disconnected:
      return Timer::Disconnected;
    default:
      return Timer::None;
  }
}

bool ConnectionState::set(RTCPeerConnectionState next) noexcept {
  if (next == state_) {
    return false;
  }
  state_ = next;
  return true;
}

bool ConnectionState::settle() noexcept {
  if (association_ == AssociationState::Failed) {
    return set(RTCPeerConnectionState::Failed);
  }
  if (association_ == AssociationState::Closed) {
    return set(RTCPeerConnectionState::Closed);
  }
  switch (ice_) {
    case ice::IceState::Failed:
      return set(RTCPeerConnectionState::Failed);
    case ice::IceState::Disconnected:
      // The peer fell silent on a pair that worked: it may come back.
      return set(RTCPeerConnectionState::Disconnected);
    case ice::IceState::Connected:
      return set(association_ == AssociationState::Connected ? RTCPeerConnectionState::Connected
                                                             : RTCPeerConnectionState::Connecting);
    case ice::IceState::Checking:
      return state_ == RTCPeerConnectionState::New ? set(RTCPeerConnectionState::Connecting) : false;
    case ice::IceState::New:
      break;
  }
  return false;
}

bool ConnectionState::on_ice(ice::IceState state) noexcept {
  if (state_ == RTCPeerConnectionState::Closed || state_ == RTCPeerConnectionState::Failed) {
    return false;
  }
  ice_ = state;
  return settle();
}

bool ConnectionState::on_association(AssociationState state) noexcept {
  if (state_ == RTCPeerConnectionState::Closed || state_ == RTCPeerConnectionState::Failed) {
    return false;
  }
  association_ = state;
  return settle();
}

bool ConnectionState::on_timer(Timer which) noexcept {
  if (which == Timer::None || which != timer()) {
    return false;
  }
  return set(RTCPeerConnectionState::Failed);
}

bool ConnectionState::on_close() noexcept {
  return set(RTCPeerConnectionState::Closed);
}

const char* state_name(RTCPeerConnectionState state) noexcept {
  switch (state) {
    case RTCPeerConnectionState::Unspecified:
      return "Unspecified";
    case RTCPeerConnectionState::New:
      return "new";
    case RTCPeerConnectionState::Connecting:
      return "connecting";
    case RTCPeerConnectionState::Connected:
      return "connected";
    case RTCPeerConnectionState::Disconnected:
      return "disconnected";
    case RTCPeerConnectionState::Failed:
      return "failed";
    case RTCPeerConnectionState::Closed:
      return "closed";
  }
  return "Unspecified";
}

}  // namespace rtc::pc
