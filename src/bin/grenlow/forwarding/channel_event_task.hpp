// "WRTC -> UDP SQ": the task on the main runtime that reads the data
// channel's events, starts the three forwarding threads when the channel
// opens, and posts every message on the UDP SQ.
#pragma once

#include <memory>

#include "base/unique_fd.hpp"
#include "forwarding/fatal_report.hpp"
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

struct ChannelTaskInputs {
  osprel::ConnectionConfig config;
  StopSender stop_sender;
  StopReceiver stop_receiver;
  ShutdownSender shutdown;
  std::shared_ptr<rtc::RTCDataChannel> channel;
  // Two duplicates of the local socket: the first for "UDP SQ -> UDP", the
  // second for "UDP -> WRTC SQ"; each is duplicated once more on open.
  base::UniqueFd writer_socket;
  base::UniqueFd reader_socket;
  // Where the task and the threads report a fatal error.
  FatalReportPtr fatal;
};

// Starts the task on `executor` and returns at once. The task ends when the
// channel reports close or its event stream ends, releasing everything it
// holds.
void run_channel_event_task(boost::asio::io_context& executor, ChannelTaskInputs inputs);

}  // namespace grenlow
