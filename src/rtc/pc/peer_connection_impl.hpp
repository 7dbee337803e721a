// Construction of the peer connection with a chosen association factory, so
// tests can put a stand-in in place of DTLS and SCTP.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "rtc/peer_connection.hpp"
#include "transport/association.hpp"

namespace rtc::pc {

using AssociationFactory = std::function<base::Result<std::shared_ptr<Association>>(AssociationConfig)>;

[[nodiscard]] base::Result<std::shared_ptr<RTCPeerConnection>> make_peer_connection(
    boost::asio::io_context& executor, const RTCConfiguration& configuration,
    std::shared_ptr<RTCPeerConnectionEventHandler> handler, AssociationFactory make_association);

}  // namespace rtc::pc
