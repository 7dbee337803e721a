// "UDP SQ -> UDP": takes entries from the UDP SQ and writes each whole
// payload as one datagram to the local peer.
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
  while (true) {
    auto entry = inputs.udp_sq.receive_for(inputs.wait_period);
    if (entry) {
      if (!send_datagram(inputs.socket.get(), entry->payload)) {
        log().warn("OtherSocket: Unable to write data.");
        signal_stop(inputs.stop_sender, inputs.shutdown, 1);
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
