// RTCPeerConnection::create: the peer connection with the real association
// (DTLS on OpenSSL, SCTP on usrsctp).
#include "rtc/peer_connection.hpp"

#include "pc/peer_connection_impl.hpp"

namespace rtc {

base::Result<std::shared_ptr<RTCPeerConnection>> RTCPeerConnection::create(
    boost::asio::io_context& executor, const RTCConfiguration& configuration,
    std::shared_ptr<RTCPeerConnectionEventHandler> handler) {
  return pc::make_peer_connection(executor, configuration, std::move(handler),
                                  [](AssociationConfig config) { return Association::create(std::move(config)); });
}

}  // namespace rtc
