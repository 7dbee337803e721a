// "UDP SQ -> UDP": takes entries from the UDP SQ and writes each whole
// payload as one datagram to the local peer. After a wait it takes every
// entry already queued (up to a batch) and sends them with one system call.
#include <array>
#include <span>

#include "forwarding/core_pinning.hpp"
#include "forwarding/datagram_io.hpp"
#include "forwarding/timeout_count.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/units.hpp"
#include "logging.hpp"

namespace grenlow {

void run_udp_sq_to_udp(UdpSqToUdpInputs inputs) {
  log().info("{} started.", kUdpSqToUdp);
  pin_current_thread_to(inputs.pinned_cores, kWriterCorePosition);

  TimeoutCount timeouts(inputs.timeout_count_max);
  std::array<SqEntry, kDatagramBatch> batch;
  std::array<std::span<const std::byte>, kDatagramBatch> datagrams;
  while (true) {
    auto entry = inputs.udp_sq.receive_for(inputs.wait_period);
    if (entry) {
      std::size_t count = 0;
      batch[count++] = std::move(*entry);
      while (count < batch.size()) {
        auto more = inputs.udp_sq.try_receive();
        if (!more) {
          break;
        }
        batch[count++] = std::move(*more);
      }
      for (std::size_t i = 0; i < count; ++i) {
        datagrams[i] = batch[i].payload;
      }
      for (std::size_t next = 0; next < count;) {
        auto sent = send_datagrams(inputs.socket.get(), std::span(datagrams).subspan(next, count - next));
        if (!sent) {
          log().warn("OtherSocket: Unable to write data.");
          signal_stop(inputs.stop_sender, inputs.shutdown, 1);
          ++next;  // that datagram is lost; the rest still go
          continue;
        }
        next += *sent;
      }
      for (std::size_t i = 0; i < count; ++i) {
        batch[i] = {};
      }
      timeouts.reset();
      continue;
    }
    // Empty-handed: timed out, or at once because the producer is gone.
    if (timeouts.record_empty_wait()) {
      signal_stop(inputs.stop_sender, inputs.shutdown, kInactivityStopCount);
      log().info("Quitting due to inactivity... (No data channel message has been received.)");
      break;
    }
    if (take_stop_token(inputs.stop_receiver)) {
      break;
    }
  }
  log().info("Exiting {} concurrency unit (gracefully)", kUdpSqToUdp);
}

}  // namespace grenlow
