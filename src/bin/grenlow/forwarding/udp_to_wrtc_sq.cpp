// "UDP -> WRTC SQ": receives datagrams from the local socket and posts them
// on the WRTC SQ. Each datagram is received straight into a fresh zeroed
// 2040-byte buffer, which then travels as the entry's payload: one
// allocation, no copy. One receive takes every datagram already waiting (up
// to a batch), each into its own buffer and its own entry. A datagram longer
// than the buffer is dropped with a Warn line (at most one a second, with the
// count) and the reader goes on.
#include <array>
#include <optional>
#include <vector>

#include "forwarding/core_pinning.hpp"
#include "forwarding/datagram_io.hpp"
#include "forwarding/oversize_drops.hpp"
#include "forwarding/timeout_count.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/units.hpp"
#include "logging.hpp"
#include "run_sequence.hpp"

namespace grenlow {

namespace {

void warn_dropped(const std::optional<OversizeDrops::Line>& line) {
  if (line) {
    log().warn("Unable to save to the buffer: dropped {} datagram(s) longer than {} bytes (the last: {} bytes)",
               line->count, kMtu, line->last_length);
  }
}

}  // namespace

void run_udp_to_wrtc_sq(UdpToWrtcSqInputs inputs) {
  pin_current_thread_to(inputs.pinned_cores, kReaderCorePosition);
  log().info("Spawned thread: {}.", kUdpToWrtcSq);

  TimeoutCount timeouts(inputs.timeout_count_max);
  OversizeDrops oversize;
  std::array<std::vector<std::byte>, kDatagramBatch> buffers;
  std::array<std::size_t, kDatagramBatch> lengths{};
  while (true) {
    for (auto& buffer : buffers) {
      if (buffer.empty()) {
        buffer.resize(kMtu);  // zeroed; a buffer that no datagram used still is
      }
    }
    if (take_stop_token(inputs.stop_receiver)) {
      break;
    }
    auto received = receive_datagrams(inputs.socket.get(), buffers, lengths);
    if (!received) {
      log().warn("Unable to read or save to the buffer: {}", received.error().text());
      log().info("Ending the loop due to previous error: OtherSocket (read) => DataChannel (write)");
      break;
    }
    for (std::size_t i = 0; i < *received; ++i) {
      if (lengths[i] > kMtu) {
        oversize.record(lengths[i]);
        warn_dropped(oversize.due(OversizeDrops::Clock::now()));
        buffers[i].clear();  // it holds the datagram's start; zeroed again before the next receive
        continue;
      }
      // A full queue, or one without its consumer, drops the datagram.
      (void)inputs.wrtc_sq.try_send(SqEntry{std::move(buffers[i]), lengths[i]});
      buffers[i] = {};
    }
    // Also after other datagrams and empty waits, so that drops not told yet
    // are told within about a period.
    warn_dropped(oversize.due(OversizeDrops::Clock::now()));
    if (*received == 0) {
      if (timeouts.record_empty_wait()) {
        signal_stop(inputs.stop_sender, inputs.shutdown, kInactivityStopCount);
        log().info("Quitting due to inactivity... (No datagram has been received.)");
        break;
      }
      continue;
    }
    timeouts.reset();
  }
  warn_dropped(oversize.rest());
  log().info("[{}] Exiting thread (gracefully)...", kUdpToWrtcSq);
}

}  // namespace grenlow
