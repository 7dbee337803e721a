// The choice between the console and the WebSocket endpoint.
#include "signaling/offer_intake.hpp"

#include "logging.hpp"
#include "signaling/console.hpp"
#include "signaling/websocket.hpp"

namespace grenlow {

namespace {
constexpr std::string_view kWebSocketType = "ws";
}  // namespace

SignalingPath signaling_path(const osprel::ConnectionConfig& config) noexcept {
  if (!config.Publish.value_or(false) || !config.PublishType) return SignalingPath::Console;
  return *config.PublishType == kWebSocketType ? SignalingPath::WebSocket : SignalingPath::Unsupported;
}

base::Result<std::string> obtain_offer_text(const osprel::ConnectionConfig& config) {
  switch (signaling_path(config)) {
    case SignalingPath::WebSocket:
      return receive_ws_offer(config);
    case SignalingPath::Unsupported:
      log().error("Unsupported PublishType: {}", *config.PublishType);
      return std::string();
    case SignalingPath::Console:
      break;
  }
  return read_console_offer(config);
}

base::Status publish_answer(const rtc::RTCSessionDescription& answer, const osprel::ConnectionConfig& config) {
  switch (signaling_path(config)) {
    case SignalingPath::WebSocket:
      return publish_ws_answer(answer, config);
    case SignalingPath::Unsupported:
      // No offer came in on such a path, so no run gets here.
      return base::fail("Unsupported PublishType: " + *config.PublishType);
    case SignalingPath::Console:
      break;
  }
  return print_console_answer(answer);
}

}  // namespace grenlow
