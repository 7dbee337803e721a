// The RTCDataChannel behind the public handle: its settings, its state and
// its ordered event stream. The peer connection makes it; the association
// that carries it binds it once it is up and then drives it on the executor
// thread. Users call send and close from any thread, bound or not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dcep/dcep_message.hpp"
#include "rtc/data_channel.hpp"
#include "sctp/sctp_transport.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc::dcep {

class DataChannel;

// What a channel needs from its association.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // Sends one message on `stream`. Any thread.
  [[nodiscard]] virtual base::Status send_on_stream(std::uint16_t stream, std::uint32_t ppid,
                                                    std::span<const std::byte> data, const sctp::SendOptions& options,
                                                    bool* waited) = 0;
  // Bytes buffered in the association. Any thread.
  [[nodiscard]] virtual std::size_t buffered_amount() const = 0;
  // Messages on our outgoing `stream` abandoned after sending. Any thread.
  [[nodiscard]] virtual std::uint64_t messages_abandoned(std::uint16_t stream) const = 0;
  // The largest message the peer accepts from us. Any thread.
  [[nodiscard]] virtual std::size_t max_message_size() const = 0;
  // Starts the closing handshake of `channel`. Any thread.
  virtual void close_channel(std::shared_ptr<DataChannel> channel) = 0;
};

// How a channel delivers: from RTCDataChannelInit or from a peer's OPEN.
struct ChannelSettings {
  std::string label;
  std::string protocol;
  bool ordered = true;
  sctp::PrPolicy policy = sctp::PrPolicy::Reliable;
  std::uint32_t reliability_value = 0;
  std::uint16_t priority = kPriorityNormal;
  std::optional<std::uint16_t> negotiated_id;

  // RTCDataChannelInit → settings; fails when both limits are set.
  [[nodiscard]] static base::Result<ChannelSettings> from_init(std::string label, const DataChannelInit& init);
  [[nodiscard]] static ChannelSettings from_open(const OpenMessage& open);
  [[nodiscard]] OpenMessage open_message() const;
};

enum class ChannelState { Connecting, Open, Closing, Closed };

// Events kept for a consumer that has not registered yet, beyond which
// further messages are dropped (a peer's channel that nobody reads must not
// grow without bound).
inline constexpr std::size_t kMaxUnconsumedBytes = std::size_t{4} * 1024 * 1024;

class DataChannel final : public RTCDataChannel, public std::enable_shared_from_this<DataChannel> {
 public:
  // A negotiated channel has its stream id from the start.
  DataChannel(boost::asio::io_context& executor, ChannelSettings settings);
  ~DataChannel() override = default;

  // RTCDataChannel.
  [[nodiscard]] std::string label() const override { return settings_.label; }
  [[nodiscard]] std::string protocol() const override { return settings_.protocol; }
  [[nodiscard]] std::optional<std::uint16_t> id() const override;
  [[nodiscard]] std::size_t buffered_amount() const override;
  [[nodiscard]] std::uint64_t messages_abandoned() const override;
  void on_event(EventHandler handler) override;
  [[nodiscard]] base::Status send(std::span<const std::byte> message, bool is_text) override;
  void close(CloseHandler done) override;

  // Driven by the association on the executor thread.
  [[nodiscard]] const ChannelSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] ChannelState state() const noexcept { return state_.load(std::memory_order_acquire); }
  // Once, before assign_stream and set_open: the association that carries
  // the channel from now on.
  void bind(std::weak_ptr<ChannelHost> host);
  void assign_stream(std::uint16_t stream);
  // Open; `acknowledged` says whether unordered delivery may be used yet
  // (RFC 8832 §6.2: the opener sends ordered until the ACK arrives).
  void set_open(bool acknowledged);
  void set_acknowledged();
  void deliver(std::vector<std::byte> message, bool is_text);
  // Emits Closing once.
  void set_closing();
  // Emits Error (when `error` is set), Close and EndOfStream, and completes
  // every pending close(). Idempotent; any thread.
  void set_closed(std::optional<std::string> error = std::nullopt);
  void buffer_drained();

  // Close handshake bookkeeping, executor only.
  bool outgoing_reset_requested = false;
  bool outgoing_reset_done = false;
  bool incoming_reset_done = false;

 private:
  void emit(DataChannelEvent event);
  void deliver_events();
  // The association, once bound and while it lives. Any thread.
  [[nodiscard]] std::shared_ptr<ChannelHost> host() const;

  boost::asio::io_context& executor_;
  const ChannelSettings settings_;
  std::weak_ptr<ChannelHost> host_;  // written once, before bound_ is set
  std::atomic<bool> bound_{false};
  std::atomic<ChannelState> state_{ChannelState::Connecting};
  std::atomic<int> stream_{-1};
  std::atomic<bool> acknowledged_{false};
  std::atomic<bool> buffer_high_{false};

  std::mutex mutex_;  // guards what follows
  std::deque<DataChannelEvent> events_;
  std::size_t unconsumed_bytes_ = 0;
  std::shared_ptr<EventHandler> handler_;
  bool delivery_scheduled_ = false;
  bool stream_ended_ = false;  // EndOfStream queued: nothing follows it
  bool closing_emitted_ = false;
  std::vector<CloseHandler> close_handlers_;
};

}  // namespace rtc::dcep
