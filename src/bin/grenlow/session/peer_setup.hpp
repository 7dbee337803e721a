// The answering side of the WebRTC session: builds the peer connection and
// the tool's data channel, answers the offer without trickling candidates,
// publishes the answer once gathering is complete, and hands back what the
// forwarding needs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "forwarding/stop_queue.hpp"
#include "lib/connection_config.hpp"
#include "rtc/peer_connection.hpp"
#include "session/notice_queue.hpp"

namespace boost::asio {
class io_context;
}

namespace grenlow {

// The tool's own channel: "data", protocol "raw", unordered, never
// retransmitted, announced in band.
inline constexpr std::string_view kChannelLabel = "data";
inline constexpr std::string_view kChannelProtocol = "raw";
// The local addresses the ICE agent binds: every IPv4 interface, and beside
// it every IPv6 one, each at an ephemeral port.
inline constexpr std::string_view kIceListenAddress = "0.0.0.0:0";
inline constexpr std::string_view kIceListenAddressIpv6 = "[::]:0";

struct PeerSession {
  std::shared_ptr<rtc::RTCPeerConnection> peer_connection;
  std::shared_ptr<rtc::RTCDataChannel> data_channel;
  std::shared_ptr<const rtc::RTCSessionDescription> answer;
  // The answer with every gathered candidate, or nothing when the stack gave
  // none.
  std::optional<rtc::RTCSessionDescription> local_description;
  ShutdownReceiver shutdown_receiver;
  ShutdownSender shutdown_sender;
  StopSender stop_sender;
  StopReceiver stop_receiver;
};

// What the setup uses from outside; tests replace them.
struct SetupServices {
  using CreatePeerConnection = std::function<base::Result<std::shared_ptr<rtc::RTCPeerConnection>>(
      boost::asio::io_context&, rtc::RTCConfiguration, std::shared_ptr<rtc::RTCPeerConnectionEventHandler>)>;
  using PublishAnswer = std::function<base::Status(const rtc::RTCSessionDescription&, const osprel::ConnectionConfig&)>;

  CreatePeerConnection create_peer_connection;  // RTCPeerConnection::create when empty
  PublishAnswer publish_answer;                 // the signaling output when empty
};

// ICEServers in file order as the stack's list. A Username without a
// Credential is refused with "Empty credentials are not allowed."; a
// Credential without a Username is dropped.
[[nodiscard]] base::Result<std::vector<rtc::RTCIceServer>> map_ice_servers(
    const std::vector<osprel::ICEServer>& servers);

// Runs the setup's stack operations on `executor` and blocks the calling
// thread until they are done; the answer is then published from the calling
// thread. The error texts are the run's fatal reports: "Empty credentials are
// not allowed.", "Failed creating a WebRTC Data Channel.: {cause}", or the
// signaling output's own.
[[nodiscard]] base::Result<PeerSession> setup_peer_connection(boost::asio::io_context& executor,
                                                              rtc::RTCSessionDescription offer,
                                                              const osprel::ConnectionConfig& config,
                                                              const SetupServices& services = {});

// Closes the peer connection and drops the session's stack objects on
// `executor`, where they live; waits a bounded time for that.
void release_peer_session(boost::asio::io_context& executor, PeerSession& session);

}  // namespace grenlow
