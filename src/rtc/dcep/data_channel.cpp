// The RTCDataChannel behind the public handle.
#include "dcep/data_channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "log.hpp"
#include "sctp/ppid.hpp"

namespace rtc::dcep {

namespace net = boost::asio;

base::Result<ChannelSettings> ChannelSettings::from_init(std::string label, const DataChannelInit& init) {
  if (init.max_retransmits && init.max_packet_life_time) {
    return base::fail("a data channel takes max_retransmits or max_packet_life_time, not both");
  }
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return base::fail("data channel label and protocol are limited to 65535 bytes each");
  }
  if (init.negotiated_id && *init.negotiated_id == 65535) {
    return base::fail("stream id 65535 is reserved");
  }
  ChannelSettings s;
  s.label = std::move(label);
  s.protocol = init.protocol;
  s.ordered = init.ordered;
  if (init.max_retransmits) {
    s.policy = sctp::PrPolicy::MaxRetransmits;
    s.reliability_value = *init.max_retransmits;
  } else if (init.max_packet_life_time) {
    s.policy = sctp::PrPolicy::MaxLifetime;
    s.reliability_value = *init.max_packet_life_time;
  }
  s.negotiated_id = init.negotiated_id;
  return s;
}

ChannelSettings ChannelSettings::from_open(const OpenMessage& open) {
  ChannelSettings s;
  s.label = open.label;
  s.protocol = open.protocol;
  s.ordered = !is_unordered(open.channel_type);
  if (is_rexmit(open.channel_type)) {
    s.policy = sctp::PrPolicy::MaxRetransmits;
  } else if (is_timed(open.channel_type)) {
    s.policy = sctp::PrPolicy::MaxLifetime;
  }
  s.reliability_value = s.policy == sctp::PrPolicy::Reliable ? 0 : open.reliability_parameter;
  s.priority = open.priority;
  return s;
}

OpenMessage ChannelSettings::open_message() const {
  OpenMessage open;
  std::uint8_t type = 0x00;
  if (policy == sctp::PrPolicy::MaxRetransmits) {
    type = 0x01;
  } else if (policy == sctp::PrPolicy::MaxLifetime) {
    type = 0x02;
  }
  if (!ordered) {
    type |= 0x80;
  }
  open.channel_type = static_cast<ChannelType>(type);
  open.priority = priority;
  open.reliability_parameter = policy == sctp::PrPolicy::Reliable ? 0 : reliability_value;
  open.label = label;
  open.protocol = protocol;
  return open;
}

DataChannel::DataChannel(net::io_context& executor, ChannelSettings settings)
    : executor_(executor), settings_(std::move(settings)) {
  if (settings_.negotiated_id) {
    stream_.store(*settings_.negotiated_id, std::memory_order_release);
  }
}

void DataChannel::bind(std::weak_ptr<ChannelHost> host) {
  host_ = std::move(host);
  bound_.store(true, std::memory_order_release);
}

std::shared_ptr<ChannelHost> DataChannel::host() const {
  return bound_.load(std::memory_order_acquire) ? host_.lock() : nullptr;
}

std::optional<std::uint16_t> DataChannel::id() const {
  const int stream = stream_.load(std::memory_order_acquire);
  if (stream < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(stream);
}

std::size_t DataChannel::buffered_amount() const {
  if (state() == ChannelState::Closed) {
    return 0;
  }
  auto bound = host();
  return bound ? bound->buffered_amount() : 0;
}

std::uint64_t DataChannel::messages_abandoned() const {
  const auto stream = id();
  auto bound = host();
  return bound && stream ? bound->messages_abandoned(*stream) : 0;
}

void DataChannel::on_event(EventHandler handler) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler ? std::make_shared<EventHandler>(std::move(handler)) : nullptr;
    unconsumed_bytes_ = 0;
    if (handler_ && !events_.empty() && !delivery_scheduled_) {
      delivery_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    net::post(executor_, [self = shared_from_this()] { self->deliver_events(); });
  }
}

void DataChannel::emit(DataChannelEvent event) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (stream_ended_) {
      return;
    }
    if (event.kind == DataChannelEvent::Kind::EndOfStream) {
      stream_ended_ = true;
    }
    if (!handler_ && event.kind == DataChannelEvent::Kind::Message) {
      if (unconsumed_bytes_ + event.data.size() > kMaxUnconsumedBytes) {
        return;  // nobody reads this channel: drop rather than grow
      }
      unconsumed_bytes_ += event.data.size();
    }
    events_.push_back(std::move(event));
    if (handler_ && !delivery_scheduled_) {
      delivery_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    net::post(executor_, [self = shared_from_this()] { self->deliver_events(); });
  }
}

void DataChannel::deliver_events() {
  for (;;) {
    DataChannelEvent event;
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(mutex_);
      if (events_.empty() || !handler_) {
        delivery_scheduled_ = false;
        return;
      }
      event = std::move(events_.front());
      events_.pop_front();
      handler = handler_;
    }
    const bool last = event.kind == DataChannelEvent::Kind::EndOfStream;
    (*handler)(std::move(event));
    if (last) {
      // Nothing follows EndOfStream: release the consumer and what it holds.
      std::lock_guard lock(mutex_);
      handler_.reset();
      events_.clear();
      delivery_scheduled_ = false;
      return;
    }
  }
}

base::Status DataChannel::send(std::span<const std::byte> message, bool is_text) {
  if (state() != ChannelState::Open) {
    return base::fail("data channel '" + settings_.label + "' is not open");
  }
  auto host = this->host();
  const int stream = stream_.load(std::memory_order_acquire);
  if (!host || stream < 0) {
    return base::fail("data channel '" + settings_.label + "' has no transport");
  }
  const std::size_t limit = host->max_message_size();
  if (message.size() > limit) {
    return base::fail("message of " + std::to_string(message.size()) + " bytes exceeds the peer's limit of " +
                      std::to_string(limit) + " bytes");
  }
  // RFC 8831 §6.6: an empty message is sent as one zero byte with the
  // "empty" PPID, since SCTP cannot carry an empty user message.
  static constexpr std::byte kEmptyPayload[1] = {std::byte{0}};
  std::uint32_t ppid = 0;
  std::span<const std::byte> payload = message;
  if (message.empty()) {
    ppid = is_text ? sctp::kPpidStringEmpty : sctp::kPpidBinaryEmpty;
    payload = kEmptyPayload;
  } else {
    ppid = is_text ? sctp::kPpidString : sctp::kPpidBinary;
  }
  sctp::SendOptions options;
  // RFC 8832 §6.2: until the peer acknowledged the OPEN, send ordered.
  options.unordered = !settings_.ordered && acknowledged_.load(std::memory_order_acquire);
  options.policy = settings_.policy;
  options.value = settings_.reliability_value;
  if (options.policy == sctp::PrPolicy::MaxLifetime && options.value == 0) {
    // usrsctp treats a lifetime of 0 as "reliable"; no retransmission is
    // what a lifetime of 0 means.
    options.policy = sctp::PrPolicy::MaxRetransmits;
  }
  bool waited = false;
  auto status = host->send_on_stream(static_cast<std::uint16_t>(stream), ppid, payload, options, &waited);
  if (waited && !buffer_high_.exchange(true)) {
    emit({.kind = DataChannelEvent::Kind::BufferedAmountHigh, .data = {}, .is_text = false, .error = {}});
  }
  return status;
}

void DataChannel::close(CloseHandler done) {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = state() == ChannelState::Closed;
    if (!closed && done) {
      close_handlers_.push_back(std::exchange(done, nullptr));
    }
  }
  if (closed) {
    if (done) {
      net::post(executor_, [finished = std::move(done)] { finished({}); });
    }
    return;
  }
  // Decided on the executor, where binding happens: a bound channel closes
  // with its association's handshake; one never bound, or whose association
  // is gone, has nothing to hand-shake with and closes at once.
  net::post(executor_, [self = shared_from_this()] {
    if (auto host = self->host()) {
      host->close_channel(self);
      return;
    }
    self->set_closing();
    self->set_closed();
  });
}

void DataChannel::assign_stream(std::uint16_t stream) {
  stream_.store(stream, std::memory_order_release);
}

void DataChannel::set_open(bool acknowledged) {
  acknowledged_.store(acknowledged, std::memory_order_release);
  ChannelState expected = ChannelState::Connecting;
  if (state_.compare_exchange_strong(expected, ChannelState::Open, std::memory_order_acq_rel)) {
    emit({.kind = DataChannelEvent::Kind::Open, .data = {}, .is_text = false, .error = {}});
  }
}

void DataChannel::set_acknowledged() {
  acknowledged_.store(true, std::memory_order_release);
}

void DataChannel::deliver(std::vector<std::byte> message, bool is_text) {
  const ChannelState current = state();
  if (current != ChannelState::Open && current != ChannelState::Closing) {
    return;
  }
  emit({.kind = DataChannelEvent::Kind::Message, .data = std::move(message), .is_text = is_text, .error = {}});
}

void DataChannel::set_closing() {
  {
    std::lock_guard lock(mutex_);
    if (closing_emitted_ || state() == ChannelState::Closed) {
      return;
    }
    closing_emitted_ = true;
    state_.store(ChannelState::Closing, std::memory_order_release);
  }
  emit({.kind = DataChannelEvent::Kind::Closing, .data = {}, .is_text = false, .error = {}});
}

void DataChannel::set_closed(std::optional<std::string> error) {
  std::vector<CloseHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (state() == ChannelState::Closed) {
      return;
    }
    state_.store(ChannelState::Closed, std::memory_order_release);
    handlers = std::move(close_handlers_);
    close_handlers_.clear();
  }
  if (error) {
    emit({.kind = DataChannelEvent::Kind::Error, .data = {}, .is_text = false, .error = *error});
  }
  emit({.kind = DataChannelEvent::Kind::Close, .data = {}, .is_text = false, .error = {}});
  emit({.kind = DataChannelEvent::Kind::EndOfStream, .data = {}, .is_text = false, .error = {}});
  for (auto& done : handlers) {
    net::post(executor_, [done = std::move(done)] { done({}); });
  }
}

void DataChannel::buffer_drained() {
  if (buffer_high_.exchange(false)) {
    emit({.kind = DataChannelEvent::Kind::BufferedAmountLow, .data = {}, .is_text = false, .error = {}});
  }
}

}  // namespace rtc::dcep
