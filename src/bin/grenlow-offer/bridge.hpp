// The bridge between grenlow-offer's UDP socket and its data channels.
//
// Datagrams from the UDP socket go out on the first open channel labelled
// "data" that the PEER opened (grenlow reads only its own channel), or, while
// there is none, on our own "data" channel. Messages from any channel labelled
// "data" go back to the UDP address that sent the last datagram (or to the
// fixed --send-to address). With echo, every message goes back on the channel
// it came from instead.
//
// Threads: the handler calls and close_channels() run on the executor;
// run_udp_in() on its own thread; finish() from either.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "base/unique_fd.hpp"
#include "rtc/peer_connection.hpp"

namespace grenlow_offer {

struct BridgeCounters {
  std::atomic<std::uint64_t> datagrams_in{0};   // from UDP, to be sent on the channel
  std::atomic<std::uint64_t> send_failures{0};  // could not be sent (no channel, full)
  std::atomic<std::uint64_t> messages_in{0};    // from the channel, written to UDP
  std::atomic<std::uint64_t> unroutable{0};     // messages before any UDP sender
};

class Bridge : public rtc::RTCPeerConnectionEventHandler, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(base::UniqueFd socket, std::optional<sockaddr_in> send_to, bool echo, std::shared_ptr<spdlog::logger> log);

  void on_connection_state(rtc::RTCPeerConnectionState state) override;
  void on_ice_gathering_state(rtc::RTCIceGatheringState state) override;
  void on_data_channel(std::shared_ptr<rtc::RTCDataChannel> channel) override;

  // Follows a channel's events; remote says whether the peer opened it.
  void watch(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote);

  // Reads the UDP socket (which has a receive time-out) until stop is set.
  void run_udp_in(const std::atomic<bool>& stop);

  // Sends one datagram on the channel chosen for outgoing datagrams; false
  // while none is open (nothing sent). For callers that read the socket
  // themselves (the per-flow mode).
  [[nodiscard]] bool send_datagram(std::span<const std::byte> datagram);

  // Ready when ICE gathering completes; the run's exit status once it ends.
  [[nodiscard]] std::future<void> gathered() { return gathered_.get_future(); }
  [[nodiscard]] std::future<int> finished() { return finished_.get_future(); }

  // The first call decides the exit status and logs why.
  void finish(int status, const std::string& why);
  void close_channels();

  [[nodiscard]] const BridgeCounters& counters() const noexcept { return counters_; }

 private:
  void choose_target(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote);
  void forget_target(const std::shared_ptr<rtc::RTCDataChannel>& channel);
  void to_udp(const std::vector<std::byte>& message);

  base::UniqueFd socket_;
  const bool echo_;
  const bool fixed_destination_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::shared_ptr<rtc::RTCDataChannel>> channels_;  // executor thread
  BridgeCounters counters_;

  std::mutex mutex_;
  std::optional<sockaddr_in> last_sender_;
  std::shared_ptr<rtc::RTCDataChannel> target_;
  bool target_remote_ = false;
  std::promise<void> gathered_;
  bool gathered_set_ = false;
  std::promise<int> finished_;
  bool finished_set_ = false;
};

}  // namespace grenlow_offer
