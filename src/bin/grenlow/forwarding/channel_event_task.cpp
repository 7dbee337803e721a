// The channel event task and its reaction to the open event,
// start_forwarding_threads.
#include "forwarding/channel_event_task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "forwarding/datagram_io.hpp"
#include "forwarding/oversize_drops.hpp"
#include "forwarding/sq_entry.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/unit_registry.hpp"
#include "forwarding/units.hpp"
#include "logging.hpp"
#include "rtc/data_channel.hpp"
#include "run_sequence.hpp"
#include "runtime.hpp"
#include "thread.hpp"

namespace grenlow {
namespace {

constexpr std::string_view kCloneFailed = "Unable to clone the UDP socket. :(";

// Everything the task holds between events. Released as a whole when the
// task ends.
struct TaskState {
  ChannelTaskInputs inputs;
  SqSender udp_sq_sender;
  SqReceiver udp_sq_receiver;
  // Shared with "WRTC SQ -> WRTC": true from the open until the channel
  // starts closing.
  std::shared_ptr<std::atomic<bool>> channel_open;
  // Messages longer than the answer's a=max-message-size, from a peer that
  // sent them anyway: no datagram carries them, so they are dropped.
  OversizeDrops oversize;
  bool opened = false;
  bool ended = false;
};

// Starts `body(inputs)` on a new thread; the inputs are moved into it.
template <class Inputs>
base::Result<ThreadHandle> spawn_unit(std::string_view name, void (*body)(Inputs), Inputs inputs) {
  auto owned = std::make_shared<Inputs>(std::move(inputs));
  return spawn_thread(std::string(name), kThreadStackSize, [owned, body] { body(std::move(*owned)); });
}

void warn_dropped(const std::optional<OversizeDrops::Line>& line) {
  if (line) {
    log().warn("[{}] Dropped {} message(s) from the peer longer than {} bytes (the last: {} bytes)", kWrtcToUdpSq,
               line->count, kMtu, line->last_length);
  }
}

void raise_fatal(TaskState& task, base::Error error) {
  task.inputs.fatal->raise(std::move(error), task.inputs.shutdown);
}

void start_forwarding_threads(TaskState& task) {
  auto& in = task.inputs;
  const std::string label = in.channel->label();
  log().info("Data channel '{}'-'{}' open.", label, in.channel->id().value_or(0));

  auto writer_socket = duplicate_socket(in.writer_socket.get());
  if (!writer_socket) {
    return raise_fatal(task, base::Error::wrap(kCloneFailed, writer_socket.error()));
  }
  log().info("Spawning: {}", kUdpSqToUdp);
  auto writer = spawn_unit(kWriterThreadName, &run_udp_sq_to_udp,
                           UdpSqToUdpInputs{
                               .pinned_cores = in.config.PinnedCores,
                               .timeout_count_max = in.config.TimeoutCountMax,
                               .stop_sender = in.stop_sender,
                               .stop_receiver = in.stop_receiver,
                               .udp_sq = std::move(task.udp_sq_receiver),
                               .socket = std::move(*writer_socket),
                               .shutdown = in.shutdown,
                           });
  if (!writer) {
    return raise_fatal(task, base::Error("Unable to spawn: UDP SQ -> UDP"));
  }
  UnitRegistry::instance().append(std::move(*writer));

  auto [wrtc_sq_sender, wrtc_sq_receiver] = make_send_queue();

  auto reader_socket = duplicate_socket(in.reader_socket.get());
  if (!reader_socket) {
    return raise_fatal(task, base::Error::wrap(kCloneFailed, reader_socket.error()));
  }
  auto reader = spawn_unit(kReaderThreadName, &run_udp_to_wrtc_sq,
                           UdpToWrtcSqInputs{
                               .pinned_cores = in.config.PinnedCores,
                               .timeout_count_max = in.config.TimeoutCountMax,
                               .stop_sender = in.stop_sender,
                               .stop_receiver = in.stop_receiver,
                               .wrtc_sq = std::move(wrtc_sq_sender),
                               .socket = std::move(*reader_socket),
                               .shutdown = in.shutdown,
                           });
  if (!reader) {
    return raise_fatal(task, base::Error("Unable to spawn thread: UDP recv => WRTC SQ."));
  }
  UnitRegistry::instance().append(std::move(*reader));

  auto sender = spawn_unit(kSenderThreadName, &run_wrtc_sq_to_wrtc,
                           WrtcSqToWrtcInputs{
                               .pinned_cores = in.config.PinnedCores,
                               .wrtc_sq = std::move(wrtc_sq_receiver),
                               .stop_receiver = in.stop_receiver,
                               .label = label,
                               .channel = in.channel,
                               .channel_open = task.channel_open,
                               .fatal = in.fatal,
                               .shutdown = in.shutdown,
                           });
  if (!sender) {
    log().error("Unable to spawn: {}", sender.error().text());
  } else {
    UnitRegistry::instance().append(std::move(*sender));
  }
}

// The task's end: releases both ends of the UDP SQ (which tells "UDP SQ ->
// UDP" that nothing more will come), the channel handle, the queue ends, the
// configuration and both socket duplicates.
void end_task(TaskState& task) {
  task.ended = true;
  warn_dropped(task.oversize.rest());
  if (task.channel_open) {
    task.channel_open->store(false, std::memory_order_release);
  }
  task.udp_sq_sender.reset();
  task.udp_sq_receiver.reset();
  task.inputs = ChannelTaskInputs{};
}

void handle_event(TaskState& task, rtc::DataChannelEvent event) {
  if (task.ended) {
    return;
  }
  using Kind = rtc::DataChannelEvent::Kind;
  switch (event.kind) {
    case Kind::Message:
      if (event.data.size() > kMtu) {
        task.oversize.record(event.data.size());
        warn_dropped(task.oversize.due(OversizeDrops::Clock::now()));
        break;
      }
      // The payload vector is handed over as it is: it already holds exactly
      // the message. Text and binary are forwarded alike.
      (void)task.udp_sq_sender.try_send(SqEntry{std::move(event.data), 0});
      warn_dropped(task.oversize.due(OversizeDrops::Clock::now()));
      break;
    case Kind::Open:
      if (!task.opened) {
        task.opened = true;
        task.channel_open = std::make_shared<std::atomic<bool>>(true);
        start_forwarding_threads(task);
        task.udp_sq_receiver.reset();  // handed out; the task keeps no copy
      }
      break;
    case Kind::Close:
      log().info("[{}] DC closed.", kWrtcToUdpSq);
      end_task(task);
      break;
    case Kind::EndOfStream:
      end_task(task);
      break;
    case Kind::Closing:
      if (task.channel_open) {
        task.channel_open->store(false, std::memory_order_release);
      }
      break;
    case Kind::Error:
    case Kind::BufferedAmountLow:
    case Kind::BufferedAmountHigh:
      break;
  }
}

}  // namespace

void run_channel_event_task(boost::asio::io_context& executor, ChannelTaskInputs inputs) {
  auto task = std::make_shared<TaskState>();
  task->inputs = std::move(inputs);
  boost::asio::post(executor, [task] {
    auto [sender, receiver] = make_send_queue();
    task->udp_sq_sender = std::move(sender);
    task->udp_sq_receiver = std::move(receiver);
    // Keep a share of the channel for the registration itself: end_task may
    // release the task's own while events are being delivered.
    const auto channel = task->inputs.channel;
    channel->on_event([task](rtc::DataChannelEvent event) { handle_event(*task, std::move(event)); });
  });
}

}  // namespace grenlow
