// The three forwarding threads' bodies. Each takes everything it uses by
// value, releases it at its exit step, and returns nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "forwarding/fatal_report.hpp"
#include "forwarding/sq_entry.hpp"
#include "forwarding/stop_queue.hpp"
#include "session/notice_queue.hpp"

namespace rtc {
class RTCDataChannel;
}

namespace grenlow {

using PinnedCores = std::optional<std::array<std::size_t, 4>>;

// The longest wait of a socket receive and of a send-queue dequeue. The
// socket's own receive time-out is set to the same period when it is opened.
inline constexpr std::chrono::milliseconds kWaitPeriod{1000};

// Positions in PinnedCores.
inline constexpr std::size_t kMainCorePosition = 0;
inline constexpr std::size_t kSenderRuntimeCorePosition = 1;
inline constexpr std::size_t kReaderCorePosition = 2;
inline constexpr std::size_t kWriterCorePosition = 3;

// "UDP -> WRTC SQ": local socket to the WRTC SQ.
struct UdpToWrtcSqInputs {
  PinnedCores pinned_cores;
  std::optional<std::uint64_t> timeout_count_max;
  StopSender stop_sender;
  StopReceiver stop_receiver;
  SqSender wrtc_sq;
  base::UniqueFd socket;
  ShutdownSender shutdown;
};
void run_udp_to_wrtc_sq(UdpToWrtcSqInputs inputs);

// "WRTC SQ -> WRTC": the WRTC SQ to the data channel.
struct WrtcSqToWrtcInputs {
  PinnedCores pinned_cores;
  SqReceiver wrtc_sq;
  StopReceiver stop_receiver;
  std::string label;
  std::shared_ptr<rtc::RTCDataChannel> channel;
  // True while the channel is open, as its events tell. A send that fails
  // while it is open met a full send buffer (the stack refuses to queue
  // stale data): that datagram is dropped, like a datagram on a congested
  // link, and the unit goes on. A send that fails once the channel is
  // closing or closed ends the unit. Without it every failure ends the unit.
  std::shared_ptr<const std::atomic<bool>> channel_open;
  // Where a runtime that cannot be built is reported.
  FatalReportPtr fatal;
  ShutdownSender shutdown;
  std::chrono::milliseconds wait_period = kWaitPeriod;
};
void run_wrtc_sq_to_wrtc(WrtcSqToWrtcInputs inputs);

// "UDP SQ -> UDP": the UDP SQ to the local socket.
struct UdpSqToUdpInputs {
  PinnedCores pinned_cores;
  std::optional<std::uint64_t> timeout_count_max;
  StopSender stop_sender;
  StopReceiver stop_receiver;
  SqReceiver udp_sq;
  base::UniqueFd socket;
  ShutdownSender shutdown;
  std::chrono::milliseconds wait_period = kWaitPeriod;
};
void run_udp_sq_to_udp(UdpSqToUdpInputs inputs);

// Posted by a socket unit that ends for inactivity: four tokens and four
// notices, so that every other unit and the closer hear of it.
inline constexpr std::size_t kInactivityStopCount = 4;

}  // namespace grenlow
