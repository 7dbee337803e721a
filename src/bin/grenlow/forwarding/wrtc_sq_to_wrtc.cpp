// "WRTC SQ -> WRTC": takes entries from the WRTC SQ and sends each as one
// binary message on the data channel.
//
// The unit owns a private one-worker runtime ("ASIO: OS->DC", pinned to
// position 1). A send is run to completion from this thread, the way a
// blocking run of a task on that runtime completes it on the calling thread:
// the channel's send is thread-safe and blocking, so it runs right here and
// the runtime's worker is left for anything a send might hand off. No hop
// between threads is added per message.
#include <algorithm>
#include <span>

#include "forwarding/core_pinning.hpp"
#include "forwarding/send_drops.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/units.hpp"
#include "logging.hpp"
#include "rtc/data_channel.hpp"
#include "runtime.hpp"

namespace grenlow {

namespace {

void warn_not_carried(const SendDrops::Counts& counts) {
  log().warn("Datagrams not carried to the peer: {} refused by the data channel (congested), {} lost on the path",
             counts.refused, counts.abandoned);
}

}  // namespace

void run_wrtc_sq_to_wrtc(WrtcSqToWrtcInputs inputs) {
  log().info("Spawned the thread: WRTC SQ (read) => DataChannel (write)");

  auto runtime = Runtime::create({
      .thread_name = std::string(kSenderRuntimeThreadName),
      .worker_count = 1,
      .on_thread_start = [cores = inputs.pinned_cores] { pin_current_thread_to(cores, kSenderRuntimeCorePosition); },
  });
  if (!runtime) {
    if (inputs.fatal) {
      inputs.fatal->raise(runtime.error(), inputs.shutdown);
    }
    return;
  }
  inputs.shutdown.reset();  // kept only to report a runtime that cannot be built
  log().info("{}", kWrtcSqToWrtc);

  // The channel's count of abandoned messages takes a lock the sends use:
  // it is read once a period, not per datagram.
  SendDrops drops;
  auto next_reading = SendDrops::Clock::now();
  const auto tell = [&](SendDrops::Clock::time_point now) {
    if (now < next_reading) {
      return;
    }
    next_reading = now + LinePeriod::kLinePeriod;
    drops.abandoned_so_far(inputs.channel->messages_abandoned());
    if (auto news = drops.due(now)) {
      warn_not_carried(*news);
    }
  };

  while (true) {
    auto entry = inputs.wrtc_sq.receive_for(inputs.wait_period);
    if (!entry) {
      // When the producer is gone every dequeue returns at once: wait for a
      // token for the rest of the period instead of checking in a tight loop.
      const bool stop = entry.error() == base::ReceiveError::Disconnected
                            ? wait_stop_token(inputs.stop_receiver, inputs.wait_period)
                            : take_stop_token(inputs.stop_receiver);
      if (stop) {
        break;
      }
      continue;
    }
    const auto length = std::min(entry->len, entry->payload.size());
    auto sent = inputs.channel->send(std::span<const std::byte>(entry->payload.data(), length), false);
    if (!sent && inputs.channel_open && inputs.channel_open->load(std::memory_order_acquire)) {
      sent = base::Status{};  // congestion: this datagram is lost, the next one may pass
      drops.refused();
      if (drops.totals().refused == 1) {
        next_reading = SendDrops::Clock::now();  // the first is told at once
      }
    }
    tell(SendDrops::Clock::now());
    if (!sent) {
      log().info("DataConnection {}: unable to send: {}.", inputs.label, sent.error().text());
      log().info("Breaking the loop due to previous error: OtherSocket (read) => DataChannel (write)");
      break;
    }
    if (take_stop_token(inputs.stop_receiver)) {
      break;
    }
  }
  drops.abandoned_so_far(inputs.channel->messages_abandoned());
  if (const auto totals = drops.totals(); totals.any()) {
    log().warn(
        "This session did not carry {} datagram(s) to the peer: {} refused by the data channel, {} lost "
        "on the path",
        totals.refused + totals.abandoned, totals.refused, totals.abandoned);
  }
  log().info("[{}] Exiting thread (gracefully)...", kWrtcSqToWrtc);
}

}  // namespace grenlow
