// The secure data path of one peer connection: DTLS 1.2 over the ICE
// datagram path, SCTP over DTLS, DCEP data channels over SCTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "rtc/data_channel.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc {

namespace dtls {
class Certificate;
}
namespace dcep {
class DataChannel;
}

// Our a=max-message-size: the largest message we accept.
inline constexpr std::size_t kLocalMaxMessageSize = 262144;
// RFC 8841 §6: without a=max-message-size the peer accepts 64 KiB.
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;
inline constexpr std::uint16_t kDefaultSctpPort = 5000;

enum class AssociationState { New, Connecting, Connected, Failed, Closed };

struct AssociationConfig {
  // All association state lives on the thread running this io_context.
  boost::asio::io_context* executor = nullptr;
  std::shared_ptr<const dtls::Certificate> certificate;
  // True when we are the DTLS client (our a=setup is active).
  bool dtls_client = false;
  // The peer's a=fingerprint:sha-256 value ("AB:CD:..."); its certificate
  // must match it or the association fails.
  std::string remote_fingerprint_sha256;
  std::uint16_t local_sctp_port = kDefaultSctpPort;
  std::uint16_t remote_sctp_port = kDefaultSctpPort;
  std::size_t remote_max_message_size = kDefaultRemoteMaxMessageSize;
  // Writes one datagram to the ICE path. May be called from any thread.
  std::function<void(std::span<const std::byte>)> send_datagram;
  // State changes, on the executor thread. `reason` explains Failed.
  std::function<void(AssociationState state, const std::string& reason)> on_state;
  // A channel opened by the peer (DCEP OPEN received), on the executor thread.
  std::function<void(std::shared_ptr<RTCDataChannel>)> on_remote_channel;
};

class Association {
 public:
  Association() = default;
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  virtual ~Association() = default;

  [[nodiscard]] static base::Result<std::shared_ptr<Association>> create(AssociationConfig config);

  // Starts the DTLS handshake (the client sends its ClientHello). Called on
  // the executor thread once ICE has a selected pair.
  virtual void start() = 0;
  // One datagram from the ICE path, on the executor thread. True when it
  // held a record authenticated as the peer's (DTLS application data).
  virtual bool receive_datagram(std::span<const std::byte> datagram) = 0;
  // Binds a channel made by the owner and opens it: a DCEP OPEN on a free
  // stream of our parity, or at once on its pre-agreed id. Only once the
  // association is Connected (the owner keeps earlier channels until then).
  // On failure the channel is closed with the reason. Executor thread.
  [[nodiscard]] virtual base::Status open_channel(const std::shared_ptr<dcep::DataChannel>& channel) = 0;
  // Closes every channel, ends SCTP and sends DTLS close_notify.
  virtual void close() = 0;
};

}  // namespace rtc
