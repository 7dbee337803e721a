// An RTCDataChannel: one SCTP stream pair announced with DCEP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rtc {

// RTCDataChannelInit. An unset max_retransmits and max_packet_life_time give a
// reliable channel; max_retransmits = 0 gives one that never retransmits.
struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time;
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;
};

struct DataChannelEvent {
  enum class Kind { Open, Message, Error, Closing, Close, BufferedAmountLow, BufferedAmountHigh, EndOfStream };
  Kind kind = Kind::Open;
  std::vector<std::byte> data;  // Message: the payload
  bool is_text = false;         // Message: received with a string PPID
  std::string error;            // Error: a description
};

class RTCDataChannel {
 public:
  using EventHandler = std::function<void(DataChannelEvent)>;
  using CloseHandler = std::function<void(base::Status)>;

  RTCDataChannel() = default;
  RTCDataChannel(const RTCDataChannel&) = delete;
  RTCDataChannel& operator=(const RTCDataChannel&) = delete;
  virtual ~RTCDataChannel() = default;

  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual std::string protocol() const = 0;
  // The SCTP stream id, known once the association is up (or at once for a
  // negotiated channel).
  [[nodiscard]] virtual std::optional<std::uint16_t> id() const = 0;
  [[nodiscard]] virtual std::size_t buffered_amount() const = 0;
  // Messages of this channel given up on after they were sent: lost on the
  // path, never sent again (a channel with a retransmission limit). Any
  // thread.
  [[nodiscard]] virtual std::uint64_t messages_abandoned() const = 0;

  // Registers the single consumer of the channel's events. Events are
  // delivered one at a time, in order, on the stack's executor thread; events
  // that happened before registration are delivered right after it, so none
  // is missed. EndOfStream is the last event ever delivered.
  virtual void on_event(EventHandler handler) = 0;

  // Sends one message. Safe to call from any thread. When the association
  // cannot take more data the call waits a short bounded time for room and
  // then fails, so a caller never sits on stale data.
  [[nodiscard]] virtual base::Status send(std::span<const std::byte> message, bool is_text = false) = 0;

  // Starts the closing handshake (outgoing stream reset). `done` runs once on
  // the executor thread when the channel is closed, also when the transport
  // is already gone. Safe to call from any thread, and more than once.
  virtual void close(CloseHandler done) = 0;
};

}  // namespace rtc
