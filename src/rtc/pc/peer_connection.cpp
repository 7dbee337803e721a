// Placeholder until the peer connection is wired.
#include "rtc/peer_connection.hpp"

namespace rtc {

base::Result<std::shared_ptr<RTCPeerConnection>> RTCPeerConnection::create(
    boost::asio::io_context& /*executor*/, RTCConfiguration /*configuration*/,
    std::shared_ptr<RTCPeerConnectionEventHandler> /*handler*/) {
  return base::fail("the peer connection is not built yet");
}

}  // namespace rtc
