// The closer: starts the channel event task, waits for the first shutdown
// notice, closes the data channel and hands the channel and the socket back.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "forwarding/stop_queue.hpp"
#include "lib/connection_config.hpp"
#include "session/notice_queue.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc {
class RTCDataChannel;
}

namespace grenlow {

struct CloserInputs {
  osprel::ConnectionConfig config;
  base::UniqueFd socket;
  std::shared_ptr<rtc::RTCDataChannel> channel;
  StopSender stop_sender;
  StopReceiver stop_receiver;
  ShutdownReceiver shutdown_receiver;
  ShutdownSender shutdown_sender;
};

struct CloserOutputs {
  std::shared_ptr<rtc::RTCDataChannel> channel;
  base::UniqueFd socket;
};

// Runs on the calling thread, the main thread, which it pins to position 0,
// and blocks it until the channel is closed; the task runs on `executor`.
// Errors are fatal reports ("Unable to clone the UDP socket. :(: ...", or one
// raised by the forwarding stage).
[[nodiscard]] base::Result<CloserOutputs> run_closer(boost::asio::io_context& executor, CloserInputs inputs);

}  // namespace grenlow
