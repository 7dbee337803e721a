// The peer connection's state (W3C RTCPeerConnectionState) from the states of
// its ICE transport and its association. Pure: the owner feeds the inputs,
// runs the timers it asks for, and reports the changes.
//
//   new ──ICE checking──> connecting ──ICE connected + association up──> connected
//   connected ──nothing heard from the peer (ICE disconnected)──> disconnected
//   disconnected ──ICE connected again──> connected
//   disconnected ──20 s──> failed
//   any ──ICE failed (checks failed, or consent expired)──> failed
//   connecting ──association failed / 30 s without success──> failed
//   any ──association failed──> failed
//   any ──association closed by the peer (close_notify, SCTP ABORT or
//         SHUTDOWN)──> closed: the peer ended the session on purpose
//   any ──close()──> closed
//
// The transport reports disconnected after 10 to 15 s without a DTLS record
// from the peer and failed when consent expires, 30 s after the last one
// (RFC 7675's lifetime), as browsers do: a peer that vanishes takes the
// connection to "disconnected" after 10 to 15 s and to "failed" after about
// 30 s. The association fails on its own once SCTP gives up retransmitting
// (heartbeats or data); that failure is final (no SCTP restart), so it may
// end the connection before consent does.
#pragma once

#include <chrono>

#include "ice/ice_transport.hpp"
#include "rtc/states.hpp"
#include "transport/association.hpp"

namespace rtc::pc {

inline constexpr std::chrono::seconds kDisconnectedToFailed{20};
inline constexpr std::chrono::seconds kConnectingToFailed{30};

class ConnectionState {
 public:
  enum class Timer { None, Disconnected, Connecting };

  [[nodiscard]] RTCPeerConnectionState state() const noexcept { return state_; }
  // The timer that should run now; the owner restarts it whenever this
  // value changes and feeds on_timer when it expires.
  [[nodiscard]] Timer timer() const noexcept;

  // Each returns true when the state changed.
  bool on_ice(ice::IceState state) noexcept;
  bool on_association(AssociationState state) noexcept;
  bool on_timer(Timer which) noexcept;
  bool on_close() noexcept;

 private:
  [[nodiscard]] bool settle() noexcept;
  bool set(RTCPeerConnectionState next) noexcept;

  RTCPeerConnectionState state_ = RTCPeerConnectionState::New;
  ice::IceState ice_ = ice::IceState::New;
  AssociationState association_ = AssociationState::New;
};

[[nodiscard]] const char* state_name(RTCPeerConnectionState state) noexcept;

}  // namespace rtc::pc
