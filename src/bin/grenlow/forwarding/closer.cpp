// The closer's steps. Waiting for the notice and for the close both block the
// main thread; everything on the channel happens on the runtime.
#include "forwarding/closer.hpp"

#include <atomic>
#include <future>

#include "forwarding/channel_event_task.hpp"
#include "forwarding/core_pinning.hpp"
#include "forwarding/datagram_io.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/units.hpp"
#include "logging.hpp"
#include "rtc/data_channel.hpp"
#include "runtime.hpp"

namespace grenlow {

namespace {
constexpr std::string_view kCloneFailed = "Unable to clone the UDP socket. :(";
}

base::Result<CloserOutputs> run_closer(boost::asio::io_context& executor, CloserInputs inputs) {
  // Both duplicates are made before the task starts, so a failure here returns with nothing
  // running. The socket passed in stays with the closer and is handed back at the end.
  auto writer_socket = duplicate_socket(inputs.socket.get());
  if (!writer_socket) {
    return base::fail(kCloneFailed, writer_socket.error());
  }
  auto reader_socket = duplicate_socket(inputs.socket.get());
  if (!reader_socket) {
    return base::fail(kCloneFailed, reader_socket.error());
  }

  pin_current_thread_to(inputs.config.PinnedCores, kMainCorePosition);

  // Shared ownership, because the task and its threads may still hold the report after this
  // function has returned.
  auto fatal = std::make_shared<FatalReport>();
  // The closer keeps no sender of its own: once every other holder is gone,
  // its wait ends as if a notice had come.
  run_channel_event_task(executor, ChannelTaskInputs{
                                       .config = inputs.config,
                                       .stop_sender = std::move(inputs.stop_sender),
                                       .stop_receiver = std::move(inputs.stop_receiver),
                                       .shutdown = std::move(inputs.shutdown_sender),
                                       .channel = inputs.channel,
                                       .writer_socket = std::move(*writer_socket),
                                       .reader_socket = std::move(*reader_socket),
                                       .fatal = fatal,
                                   });

  inputs.shutdown_receiver.wait();
  // A fatal error found here returns without closing the channel or handing anything back.
  if (auto error = fatal->take()) {
    return tl::unexpected(std::move(*error));
  }
  log().info("[{} initial] + [{}] Closing!", kRuntimeNameLower, kWrtcToUdpSq);

  // A promise accepts one value and throws on a second. The first callback swaps false for true
  // and sets the value; a repeated one reads true and does nothing.
  struct Closing {
    std::promise<base::Status> done;
    std::atomic<bool> reported{false};
  };
  // The callback holds its own share, so the promise stays valid even for a call that arrives
  // after the closer has returned.
  auto closing = std::make_shared<Closing>();
  auto outcome = closing->done.get_future();
  inputs.channel->close([closing](base::Status status) {
    if (!closing->reported.exchange(true)) {
      closing->done.set_value(std::move(status));
    }
  });
  // This wait has no time-out: it lasts until the callback has run. A failed close is only logged,
  // and the outputs are still returned.
  if (auto status = outcome.get(); !status) {
    log().error("Error closing DC: {}", status.error().text());
  }
  // Catches an error raised after the first check, while the channel was closing.
  if (auto error = fatal->take()) {
    return tl::unexpected(std::move(*error));
  }
  inputs.shutdown_receiver.reset();
  return CloserOutputs{.channel = std::move(inputs.channel), .socket = std::move(inputs.socket)};
}

}  // namespace grenlow
