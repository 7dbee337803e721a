// The secure data path of one peer connection: DTLS over the ICE datagram
// path, SCTP over DTLS, DCEP data channels over SCTP.
//
// Threads: every method but the channel host's send path runs on the
// executor thread, and so do all DTLS and SCTP callbacks except the packet
// path (SCTP → DTLS → ICE), which runs on whichever thread usrsctp writes
// from. State changes and remote channels reach the owner through posts, so
// no owner code runs inside our own processing.
#include "transport/association.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <set>
#include <vector>

#include "dcep/data_channel.hpp"
#include "dcep/dcep_message.hpp"
#include "dtls/dtls_transport.hpp"
#include "log.hpp"
#include "sctp/ppid.hpp"
#include "sctp/sctp_transport.hpp"

namespace rtc {

namespace {

namespace net = boost::asio;
using dcep::ChannelState;
using dcep::DataChannel;

// A channel whose peer never answers our stream reset is closed anyway after
// this long; its stream id is not reused in this association.
constexpr std::chrono::seconds kCloseHandshakeLimit{5};

class AssociationImpl final : public Association,
                              public dcep::ChannelHost,
                              public std::enable_shared_from_this<AssociationImpl> {
 public:
  explicit AssociationImpl(AssociationConfig config) : config_(std::move(config)), log_(stack_logger()) {}
  ~AssociationImpl() override;

  [[nodiscard]] base::Status init();

  // Association.
  void start() override;
  bool receive_datagram(std::span<const std::byte> datagram) override;
  [[nodiscard]] base::Status open_channel(const std::shared_ptr<DataChannel>& channel) override;
  void close() override;

  // ChannelHost.
  [[nodiscard]] base::Status send_on_stream(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                                            const sctp::SendOptions& options, bool* waited) override;
  [[nodiscard]] std::size_t buffered_amount() const override;
  [[nodiscard]] std::uint64_t messages_abandoned(std::uint16_t stream) const override {
    return sctp_ ? sctp_->messages_abandoned(stream) : 0;
  }
  [[nodiscard]] std::size_t max_message_size() const override { return max_send_message_size_; }
  void close_channel(std::shared_ptr<DataChannel> channel) override;

 private:
  // DTLS and SCTP events, on the executor.
  void on_dtls_connected();
  void on_dtls_closed(dtls::DtlsState state, const std::string& reason);
  void on_sctp_connected(std::uint16_t outbound, std::uint16_t inbound);
  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message);
  void on_stream_reset(std::span<const std::uint16_t> streams, bool incoming);
  void on_sender_dry();

  void handle_dcep(std::uint16_t stream, std::span<const std::byte> message);
  void handle_remote_open(std::uint16_t stream, std::span<const std::byte> message);
  [[nodiscard]] base::Status announce(const std::shared_ptr<DataChannel>& channel);
  // Closes a channel that could not be opened; returns the reason.
  [[nodiscard]] base::Status refuse(const std::shared_ptr<DataChannel>& channel, const std::string& reason);
  [[nodiscard]] std::optional<std::uint16_t> free_stream() const;
  [[nodiscard]] bool our_parity(std::uint16_t stream) const { return (stream % 2 == 0) == config_.dtls_client; }
  void begin_close(const std::shared_ptr<DataChannel>& channel);
  void finish_close_if_done(const std::shared_ptr<DataChannel>& channel);
  void forget(const std::shared_ptr<DataChannel>& channel, bool stream_reusable);

  // Ends the association: every channel closes, SCTP aborts, DTLS sends
  // close_notify. `notify` reports the new state to the owner.
  void end(AssociationState state, const std::string& reason, bool notify);
  void report_state(AssociationState state, const std::string& reason);

  AssociationConfig config_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<dtls::DtlsTransport> dtls_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  std::size_t max_send_message_size_ = sctp::kMaxSendMessageSize;
  std::atomic<AssociationState> state_{AssociationState::New};
  // Set while dtls_->receive runs, when a record decrypted.
  bool authenticated_ = false;

  // Executor only.
  bool sctp_up_ = false;
  std::uint16_t stream_limit_ = 0;  // ids below this may be used
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::set<std::uint16_t> retired_streams_;  // closed without the peer's reset
};

base::Status AssociationImpl::init() {
  if (config_.executor == nullptr || !config_.certificate || !config_.send_datagram) {
    return base::fail("the association needs an executor, a certificate and a datagram sink");
  }
  // RFC 8841 §6: 0 means the peer takes any size; we still send at most our
  // own maximum.
  if (config_.remote_max_message_size != 0) {
    max_send_message_size_ = std::min(config_.remote_max_message_size, sctp::kMaxSendMessageSize);
  }
  std::weak_ptr<AssociationImpl> weak = weak_from_this();

  dtls::DtlsCallbacks dtls_callbacks;
  dtls_callbacks.send_datagram = config_.send_datagram;
  dtls_callbacks.on_connected = [weak] {
    if (auto self = weak.lock()) {
      self->on_dtls_connected();
    }
  };
  // Called within dtls_->receive, for each record that decrypted.
  dtls_callbacks.on_data = [weak](std::span<const std::byte> packet) {
    if (auto self = weak.lock(); self && self->sctp_) {
      self->authenticated_ = true;
      self->sctp_->receive_packet(packet);
    }
  };
  dtls_callbacks.on_closed = [weak](dtls::DtlsState state, const std::string& reason) {
    if (auto self = weak.lock()) {
      self->on_dtls_closed(state, reason);
    }
  };
  auto dtls = dtls::DtlsTransport::create({.executor = config_.executor,
                                           .certificate = config_.certificate,
                                           .client = config_.dtls_client,
                                           .remote_fingerprint_sha256 = config_.remote_fingerprint_sha256,
                                           .handshake_timeout = dtls::kDtlsHandshakeTimeout},
                                          std::move(dtls_callbacks));
  if (!dtls) {
    return tl::unexpected(dtls.error());
  }
  dtls_ = std::move(*dtls);

  sctp::SctpCallbacks sctp_callbacks;
  // The packet path holds the DTLS transport weakly: a usrsctp callback must
  // never own (and so never destroy) what owns the SCTP transport.
  sctp_callbacks.send_packet =
      [dtls = std::weak_ptr<dtls::DtlsTransport>(dtls_)](std::span<const std::byte> packet) -> base::Status {
    if (auto d = dtls.lock()) {
      return d->send(packet);
    }
    return base::fail("DTLS is gone");
  };
  sctp_callbacks.on_connected = [weak](std::uint16_t outbound, std::uint16_t inbound) {
    if (auto self = weak.lock()) {
      self->on_sctp_connected(outbound, inbound);
    }
  };
  sctp_callbacks.on_message = [weak](std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message) {
    if (auto self = weak.lock()) {
      self->on_sctp_message(stream, ppid, std::move(message));
    }
  };
  sctp_callbacks.on_stream_reset = [weak](std::span<const std::uint16_t> streams, bool incoming) {
    if (auto self = weak.lock()) {
      self->on_stream_reset(streams, incoming);
    }
  };
  sctp_callbacks.on_sender_dry = [weak] {
    if (auto self = weak.lock()) {
      self->on_sender_dry();
    }
  };
  sctp_callbacks.on_closed = [weak](bool failed, const std::string& reason) {
    if (auto self = weak.lock()) {
      self->end(failed ? AssociationState::Failed : AssociationState::Closed, reason, true);
    }
  };
  sctp::SctpConfig sctp_config;
  sctp_config.executor = config_.executor;
  sctp_config.local_port = config_.local_sctp_port;
  sctp_config.remote_port = config_.remote_sctp_port;
  sctp_config.max_receive_message_size = kLocalMaxMessageSize;
  auto sctp = sctp::SctpTransport::create(sctp_config, std::move(sctp_callbacks));
  if (!sctp) {
    return tl::unexpected(sctp.error());
  }
  sctp_ = std::move(*sctp);
  return {};
}

AssociationImpl::~AssociationImpl() {
  // The owner let go without close(): stop the transports quietly and let
  // channel handles still held elsewhere see their end.
  for (auto& [stream, channel] : channels_) {
    channel->set_closed();
  }
  if (sctp_) {
    sctp_->close();
  }
  if (dtls_) {
    dtls_->close();
  }
}

void AssociationImpl::start() {
  AssociationState expected = AssociationState::New;
  if (!state_.compare_exchange_strong(expected, AssociationState::Connecting)) {
    return;
  }
  report_state(AssociationState::Connecting, {});
  dtls_->start();
}

bool AssociationImpl::receive_datagram(std::span<const std::byte> datagram) {
  const AssociationState state = state_.load(std::memory_order_acquire);
  if (state == AssociationState::Closed || state == AssociationState::Failed) {
    return false;
  }
  auto self = shared_from_this();
  if (state == AssociationState::New) {
    // The peer's first flight can arrive before our owner calls start().
    start();
  }
  authenticated_ = false;
  dtls_->receive(datagram);
  return authenticated_;
}

void AssociationImpl::on_dtls_connected() {
  if (auto status = sctp_->connect(); !status) {
    end(AssociationState::Failed, status.error().text(), true);
  }
}

void AssociationImpl::on_dtls_closed(dtls::DtlsState state, const std::string& reason) {
  end(state == dtls::DtlsState::Failed ? AssociationState::Failed : AssociationState::Closed, reason, true);
}

void AssociationImpl::on_sctp_connected(std::uint16_t outbound, std::uint16_t inbound) {
  if (sctp_up_) {
    return;
  }
  AssociationState expected = AssociationState::Connecting;
  if (!state_.compare_exchange_strong(expected, AssociationState::Connected)) {
    return;
  }
  sctp_up_ = true;
  stream_limit_ = std::min(outbound, inbound);
  report_state(AssociationState::Connected, {});
}

std::optional<std::uint16_t> AssociationImpl::free_stream() const {
  // RFC 8832 §6: the DTLS client uses even stream ids, the server odd ones.
  for (std::uint32_t id = config_.dtls_client ? 0 : 1; id < stream_limit_ && id < 65535; id += 2) {
    const auto stream = static_cast<std::uint16_t>(id);
    if (!channels_.contains(stream) && !retired_streams_.contains(stream)) {
      return stream;
    }
  }
  return std::nullopt;
}

base::Status AssociationImpl::open_channel(const std::shared_ptr<DataChannel>& channel) {
  if (!sctp_up_) {
    return refuse(channel, "the association is not connected");
  }
  if (channel->state() != ChannelState::Connecting) {
    return base::fail("data channel '" + channel->label() + "' is already open or closed");
  }
  channel->bind(weak_from_this());
  if (const auto id = channel->settings().negotiated_id) {
    if (*id >= stream_limit_ || channels_.contains(*id)) {
      return refuse(channel, "stream id " + std::to_string(*id) + " is not available");
    }
    channels_.emplace(*id, channel);
    channel->set_open(true);
    return {};
  }
  return announce(channel);
}

base::Status AssociationImpl::refuse(const std::shared_ptr<DataChannel>& channel, const std::string& reason) {
  channel->set_closed(reason);
  return base::fail(reason);
}

base::Status AssociationImpl::announce(const std::shared_ptr<DataChannel>& channel) {
  const auto stream = free_stream();
  if (!stream) {
    return refuse(channel, "no free SCTP stream for another data channel");
  }
  auto open = dcep::encode_open(channel->settings().open_message());
  if (!open) {
    return refuse(channel, open.error().text());
  }
  channels_.emplace(*stream, channel);
  channel->assign_stream(*stream);
  // DCEP messages travel ordered and reliably (RFC 8832 §6).
  if (auto sent = sctp_->send(*stream, sctp::kPpidDcep, *open, {}, nullptr); !sent) {
    forget(channel, true);
    return refuse(channel, "sending the channel's OPEN: " + sent.error().text());
  }
  // Open at once: RFC 8832 §6.2 lets the opener send before the ACK.
  channel->set_open(false);
  return {};
}

void AssociationImpl::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message) {
  if (ppid == sctp::kPpidDcep) {
    handle_dcep(stream, message);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    log_->debug("message on stream {} without a channel dropped", stream);
    return;
  }
  switch (ppid) {
    case sctp::kPpidString:
      it->second->deliver(std::move(message), true);
      break;
    case sctp::kPpidBinary:
      it->second->deliver(std::move(message), false);
      break;
    // RFC 8831 §6.6: the "empty" PPIDs carry one byte that is not data.
    case sctp::kPpidStringEmpty:
      it->second->deliver({}, true);
      break;
    case sctp::kPpidBinaryEmpty:
      it->second->deliver({}, false);
      break;
    default:
      log_->debug("message with PPID {} on stream {} dropped", ppid, stream);
      break;
  }
}

void AssociationImpl::handle_dcep(std::uint16_t stream, std::span<const std::byte> message) {
  auto type = dcep::message_type(message);
  if (!type) {
    log_->debug("DCEP message on stream {} ignored: {}", stream, type.error().text());
    return;
  }
  if (*type == dcep::MessageType::Open) {
    handle_remote_open(stream, message);
    return;
  }
  if (auto ack = dcep::decode_ack(message); !ack) {
    log_->debug("DCEP message on stream {} ignored: {}", stream, ack.error().text());
    return;
  }
  if (auto it = channels_.find(stream); it != channels_.end()) {
    it->second->set_acknowledged();
    log_->info("channel \"{}\" acknowledged by the peer, id {}", it->second->label(), stream);
  }
}

void AssociationImpl::handle_remote_open(std::uint16_t stream, std::span<const std::byte> message) {
  auto open = dcep::decode_open(message);
  if (!open) {
    log_->warn("DCEP OPEN on stream {} ignored: {}", stream, open.error().text());
    return;
  }
  // RFC 8832 §6: the peer opens on its own parity. An OPEN on a stream that
  // is ours or already in use is a protocol error; we leave the stream alone.
  if (our_parity(stream) || channels_.contains(stream) || stream >= stream_limit_) {
    log_->warn("DCEP OPEN for '{}' on stream {} ignored: the stream is not the peer's to open", open->label, stream);
    return;
  }
  retired_streams_.erase(stream);
  auto channel = std::make_shared<DataChannel>(*config_.executor, dcep::ChannelSettings::from_open(*open));
  channel->bind(weak_from_this());
  channel->assign_stream(stream);
  channels_.emplace(stream, channel);
  if (auto sent = sctp_->send(stream, sctp::kPpidDcep, dcep::encode_ack(), {}, nullptr); !sent) {
    log_->warn("DCEP ACK on stream {} not sent: {}", stream, sent.error().text());
  }
  channel->set_open(true);
  if (config_.on_remote_channel) {
    net::post(*config_.executor, [callback = config_.on_remote_channel, channel] { callback(channel); });
  }
}

void AssociationImpl::close_channel(std::shared_ptr<DataChannel> channel) {
  net::post(*config_.executor, [weak = weak_from_this(), channel = std::move(channel)] {
    if (auto self = weak.lock()) {
      self->begin_close(channel);
    } else {
      channel->set_closing();
      channel->set_closed();
    }
  });
}

void AssociationImpl::begin_close(const std::shared_ptr<DataChannel>& channel) {
  if (channel->state() == ChannelState::Closed) {
    return;
  }
  channel->set_closing();
  const auto id = channel->id();
  const bool registered = id && channels_.contains(*id) && channels_.at(*id) == channel;
  if (!sctp_up_ || !registered) {
    // Not carried (any more): nothing to hand-shake.
    if (registered) {
      forget(channel, true);
    }
    channel->set_closed();
    return;
  }
  if (channel->outgoing_reset_requested) {
    return;
  }
  channel->outgoing_reset_requested = true;
  // RFC 8831 §6.7: close by resetting our outgoing stream; the channel is
  // closed once the peer has reset its side too.
  if (auto status = sctp_->reset_stream(*id); !status) {
    log_->debug("{}", status.error().text());
    channel->outgoing_reset_done = true;
  }
  finish_close_if_done(channel);
  if (channel->state() == ChannelState::Closed) {
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(*config_.executor, kCloseHandshakeLimit);
  timer->async_wait([weak = weak_from_this(), channel, timer](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || channel->state() == ChannelState::Closed) {
      return;
    }
    self->log_->debug("data channel '{}' closed without the peer's stream reset", channel->label());
    self->forget(channel, false);
    channel->set_closed();
  });
}

void AssociationImpl::on_stream_reset(std::span<const std::uint16_t> streams, bool incoming) {
  for (std::uint16_t stream : streams) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) {
      continue;
    }
    auto channel = it->second;
    if (incoming) {
      channel->incoming_reset_done = true;
      // The peer closed the channel: reset our side too (RFC 8831 §6.7).
      if (!channel->outgoing_reset_requested) {
        channel->set_closing();
        channel->outgoing_reset_requested = true;
        if (auto status = sctp_->reset_stream(stream); !status) {
          log_->debug("{}", status.error().text());
          channel->outgoing_reset_done = true;
        }
      }
    } else {
      channel->outgoing_reset_done = true;
    }
    finish_close_if_done(channel);
  }
}

void AssociationImpl::finish_close_if_done(const std::shared_ptr<DataChannel>& channel) {
  if (channel->outgoing_reset_done && channel->incoming_reset_done) {
    forget(channel, true);
    channel->set_closed();
  }
}

void AssociationImpl::forget(const std::shared_ptr<DataChannel>& channel, bool stream_reusable) {
  const auto id = channel->id();
  if (!id) {
    return;
  }
  if (auto it = channels_.find(*id); it != channels_.end() && it->second == channel) {
    channels_.erase(it);
    if (!stream_reusable) {
      retired_streams_.insert(*id);
    }
  }
}

void AssociationImpl::on_sender_dry() {
  for (auto& [stream, channel] : channels_) {
    channel->buffer_drained();
  }
}

base::Status AssociationImpl::send_on_stream(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                                             const sctp::SendOptions& options, bool* waited) {
  if (state_.load(std::memory_order_acquire) != AssociationState::Connected) {
    return base::fail("the association is not connected");
  }
  return sctp_->send(stream, ppid, data, options, waited);
}

std::size_t AssociationImpl::buffered_amount() const {
  return sctp_ ? sctp_->buffered_amount() : 0;
}

void AssociationImpl::close() {
  auto self = shared_from_this();
  end(AssociationState::Closed, "closed", true);
}

void AssociationImpl::end(AssociationState state, const std::string& reason, bool notify) {
  const AssociationState previous = state_.load(std::memory_order_acquire);
  if (previous == AssociationState::Closed || previous == AssociationState::Failed) {
    return;
  }
  state_.store(state, std::memory_order_release);
  sctp_up_ = false;
  std::optional<std::string> error;
  if (state == AssociationState::Failed) {
    error = reason;
  }
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [stream, channel] : channels) {
    channel->set_closed(error);
  }
  sctp_->close();  // ABORT, while DTLS can still carry it
  dtls_->close();  // close_notify
  if (notify) {
    report_state(state, reason);
  }
}

void AssociationImpl::report_state(AssociationState state, const std::string& reason) {
  if (config_.on_state) {
    net::post(*config_.executor, [callback = config_.on_state, state, reason] { callback(state, reason); });
  }
}

}  // namespace

base::Result<std::shared_ptr<Association>> Association::create(AssociationConfig config) {
  auto association = std::make_shared<AssociationImpl>(std::move(config));
  if (auto status = association->init(); !status) {
    return base::fail("setting up the association", status.error());
  }
  return association;
}

}  // namespace rtc
