// Signaling through a WebSocket relay endpoint (RFC 6455, client role): the
// offer arrives on one connection, the answer leaves on a second one, both
// inside the authenticated envelope keyed with PeerPSK.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "lib/connection_config.hpp"
#include "rtc/session_description.hpp"

namespace grenlow {

// One open WebSocket connection to PublishEndpoint, over TCP for ws and over
// TLS for wss. Blocking. Ending it drops the TCP connection without a
// WebSocket closing handshake.
class SignalingConnection {
 public:
  struct State;  // the Beast stream and what it runs on; private to websocket.cpp

  explicit SignalingConnection(std::unique_ptr<State> state) noexcept;
  SignalingConnection(SignalingConnection&&) noexcept;
  SignalingConnection& operator=(SignalingConnection&&) noexcept;
  ~SignalingConnection();

  [[nodiscard]] State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Builds the Authorization header and opens the connection: resolution, TCP,
// TLS with certificate and host-name checks for wss, the opening handshake.
// Errors: "No user specified for WS(S) basic auth.", "No WS(S) endpoint
// specified.", "Invalid WS(S) endpoint URL: ...", "WS: Unable to connect.: ...".
[[nodiscard]] base::Result<SignalingConnection> connect_signaling_endpoint(const osprel::ConnectionConfig& config);

// The offer text: the Message of the envelope that the endpoint sends first
// on a new connection, read within TimeoutCountMax seconds (10 when absent,
// 0 for no limit) and opened with PeerPSK. Sends nothing on the connection.
[[nodiscard]] base::Result<std::string> receive_ws_offer(const osprel::ConnectionConfig& config);

// Seals the answer text of the local description and sends it as one text
// frame on a new connection, which it then drops at once; reads nothing.
[[nodiscard]] base::Status publish_ws_answer(const rtc::RTCSessionDescription& description,
                                             const osprel::ConnectionConfig& config);

// The offerer's side of a relay (grenlow-offer): opens a connection to
// PublishEndpoint without Authorization (PublishAuthType "None"), sends the
// sealed offer as one text message and gives the first text that comes back
// within the time limit. A close from the relay instead is an error that
// names its code and reason: "WS: the relay refused the offer: closed with
// 1013: no answerer in time".
[[nodiscard]] base::Result<std::string> exchange_ws_offer(const std::string& sealed_offer,
                                                          const osprel::ConnectionConfig& config,
                                                          std::chrono::seconds limit);

}  // namespace grenlow
