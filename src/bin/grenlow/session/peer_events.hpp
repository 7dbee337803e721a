// PeerEventHandler: the tool's reactions to the peer connection's events.
// Gathering complete posts to the GatheringQueue; a failed connection posts
// to the ShutdownQueue; a channel opened by the remote peer is ignored.
#pragma once

#include <memory>
#include <string_view>

#include "rtc/peer_connection.hpp"
#include "session/notice_queue.hpp"

namespace grenlow {

// The log texts of the states.
[[nodiscard]] std::string_view connection_state_text(rtc::RTCPeerConnectionState state) noexcept;
[[nodiscard]] std::string_view gathering_state_text(rtc::RTCIceGatheringState state) noexcept;

class PeerEventHandler final : public rtc::RTCPeerConnectionEventHandler {
 public:
  PeerEventHandler(GatheringSender gathering, ShutdownSender shutdown) noexcept
      : gathering_(std::move(gathering)), shutdown_(std::move(shutdown)) {}

  // Each completes at once; none waits.
  void handle_gathering_state(rtc::RTCIceGatheringState state);
  void handle_connection_state(rtc::RTCPeerConnectionState state);
  void handle_remote_channel(std::shared_ptr<rtc::RTCDataChannel> channel);

  void on_ice_gathering_state(rtc::RTCIceGatheringState state) override { handle_gathering_state(state); }
  void on_connection_state(rtc::RTCPeerConnectionState state) override { handle_connection_state(state); }
  void on_data_channel(std::shared_ptr<rtc::RTCDataChannel> channel) override {
    handle_remote_channel(std::move(channel));
  }

 private:
  GatheringSender gathering_;
  ShutdownSender shutdown_;
};

}  // namespace grenlow
