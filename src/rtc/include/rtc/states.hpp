// W3C peer connection and ICE gathering states.
#pragma once

namespace rtc {

enum class RTCPeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

enum class RTCIceGatheringState { Unspecified, New, Gathering, Complete };

}  // namespace rtc
