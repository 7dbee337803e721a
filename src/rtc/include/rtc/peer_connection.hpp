// RTCPeerConnection: ICE (libnice), DTLS 1.2 (OpenSSL), SCTP (usrsctp) and
// DCEP data channels. No media.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "rtc/configuration.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/session_description.hpp"
#include "rtc/states.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc {

// Receives the peer connection's events on the executor thread.
class RTCPeerConnectionEventHandler {
 public:
  virtual ~RTCPeerConnectionEventHandler() = default;
  virtual void on_connection_state(RTCPeerConnectionState /*state*/) {}
  virtual void on_ice_gathering_state(RTCIceGatheringState /*state*/) {}
  // A channel announced by the remote peer; the handle is passed by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual void on_data_channel(std::shared_ptr<RTCDataChannel> /*channel*/) {}
};

// All methods are called on the executor's thread (the thread running the
// io_context given to create); events are delivered there too. Only the data
// channel's send and close may be called from other threads.
class RTCPeerConnection {
 public:
  RTCPeerConnection() = default;
  RTCPeerConnection(const RTCPeerConnection&) = delete;
  RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;
  virtual ~RTCPeerConnection() = default;

  [[nodiscard]] static base::Result<std::shared_ptr<RTCPeerConnection>> create(
      boost::asio::io_context& executor, const RTCConfiguration& configuration,
      std::shared_ptr<RTCPeerConnectionEventHandler> handler);

  [[nodiscard]] virtual base::Result<std::shared_ptr<RTCDataChannel>> create_data_channel(std::string label,
                                                                                          DataChannelInit init) = 0;

  [[nodiscard]] virtual base::Status set_remote_description(RTCSessionDescription description) = 0;
  [[nodiscard]] virtual base::Result<RTCSessionDescription> create_offer() = 0;
  [[nodiscard]] virtual base::Result<RTCSessionDescription> create_answer() = 0;
  // Applying the local description starts candidate gathering. Gathering is
  // complete once every candidate is in local_description().
  [[nodiscard]] virtual base::Status set_local_description(RTCSessionDescription description) = 0;
  [[nodiscard]] virtual std::optional<RTCSessionDescription> local_description() const = 0;

  [[nodiscard]] virtual RTCPeerConnectionState connection_state() const = 0;
  [[nodiscard]] virtual RTCIceGatheringState ice_gathering_state() const = 0;

  virtual void close() = 0;
};

}  // namespace rtc
