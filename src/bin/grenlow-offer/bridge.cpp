// UDP datagrams to data-channel messages and back.
#include "bridge.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <utility>

#include "base/errno_text.hpp"
#include "udp_address.hpp"

namespace grenlow_offer {
namespace {

// What can repeat with every datagram is told at most once a second: the
// first time at once, then what happened since, with a count.
class OncePerSecond {
 public:
  using Clock = std::chrono::steady_clock;

  void record() noexcept { ++count_; }

  // The count to tell now (0: nothing to tell yet); `last` tells whatever
  // is left, however recent the previous line.
  [[nodiscard]] std::uint64_t due(Clock::time_point now, bool last = false) noexcept {
    if (count_ == 0 || (!last && told_ && now - *told_ < std::chrono::seconds(1))) return 0;
    told_ = now;
    return std::exchange(count_, 0);
  }

 private:
  std::uint64_t count_ = 0;
  std::optional<Clock::time_point> told_;
};

}  // namespace

Bridge::Bridge(base::UniqueFd socket, std::optional<sockaddr_in> send_to, bool echo,
               std::shared_ptr<spdlog::logger> log)
    : socket_(std::move(socket)),
      echo_(echo),
      fixed_destination_(send_to.has_value()),
      log_(std::move(log)),
      last_sender_(send_to) {}

void Bridge::on_connection_state(rtc::RTCPeerConnectionState state) {
  static constexpr const char* kNames[] = {"Unspecified",  "new",    "connecting", "connected",
                                           "disconnected", "failed", "closed"};
  log_->info("connection state: {}", kNames[static_cast<int>(state)]);
  if (state == rtc::RTCPeerConnectionState::Failed) {
    finish(1, "the connection failed");
  }
}

void Bridge::on_ice_gathering_state(rtc::RTCIceGatheringState state) {
  if (state != rtc::RTCIceGatheringState::Complete) return;
  std::lock_guard lock(mutex_);
  if (!gathered_set_) {
    gathered_set_ = true;
    gathered_.set_value();
  }
}

void Bridge::on_data_channel(std::shared_ptr<rtc::RTCDataChannel> channel) {
  log_->info("the peer opened channel \"{}\" (protocol \"{}\")", channel->label(), channel->protocol());
  watch(channel, true);
}

void Bridge::watch(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote) {
  channels_.push_back(channel);
  std::weak_ptr<rtc::RTCDataChannel> weak_channel = channel;
  // A channel that ends on an error ended with its transport: SCTP was
  // aborted or gave up on a vanished peer, which usrsctp reports alike. Either
  // way the session is over; the log says which.
  channel->on_event([weak_self = weak_from_this(), weak_channel, remote,
                     transport_error = std::string()](rtc::DataChannelEvent event) mutable {
    auto self = weak_self.lock();
    auto channel = weak_channel.lock();
    if (!self || !channel) return;
    switch (event.kind) {
      case rtc::DataChannelEvent::Kind::Open:
        self->log_->info("channel \"{}\" open, id {}, {}", channel->label(), channel->id().value_or(0),
                         remote ? "opened by the peer" : "ours");
        if (channel->label() == "data") self->choose_target(channel, remote);
        break;
      case rtc::DataChannelEvent::Kind::Message:
        if (self->echo_) {
          if (!channel->send(event.data, event.is_text)) {
            self->counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
          }
          self->counters_.messages_in.fetch_add(1, std::memory_order_relaxed);
        } else if (channel->label() == "data") {
          self->to_udp(event.data);
        }
        break;
      case rtc::DataChannelEvent::Kind::Error:
        self->log_->warn("channel \"{}\": {}", channel->label(), event.error);
        transport_error = event.error;
        break;
      case rtc::DataChannelEvent::Kind::Close:
        self->log_->info("channel \"{}\" closed", channel->label());
        self->forget_target(channel);
        if (remote && channel->label() == "data") {
          self->finish(0, transport_error.empty() ? std::string("the peer closed its data channel")
                                                  : "the data channel ended with the association: " + transport_error);
        }
        break;
      default:
        break;
    }
  });
}

void Bridge::run_udp_in(const std::atomic<bool>& stop) {
  std::vector<std::byte> buffer(65536);
  // A service that answers from a new port for every request (a DNS
  // resolver) changes the sender with every datagram; a peer's limit
  // refuses every datagram over it. Both are told once a second.
  OncePerSecond sender_changes;
  OncePerSecond refusals;
  sockaddr_in sender{};
  std::string refusal;
  auto tell = [&](bool last = false) {
    const auto now = OncePerSecond::Clock::now();
    if (const auto count = sender_changes.due(now, last)) {
      if (count == 1) {
        log_->info("UDP peer {}", ipv4_address_text(sender));
      } else {
        log_->info("UDP peer {} ({} changes of sender since the last line)", ipv4_address_text(sender), count);
      }
    }
    if (const auto count = refusals.due(now, last)) {
      log_->warn("datagram not sent: {} ({} not sent since the last line)", refusal, count);
    }
  };
  while (!stop.load()) {
    tell();
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t got =
        ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_->error("UDP receive failed: {}", base::errno_text(errno));
        return;
      }
      continue;
    }
    std::shared_ptr<rtc::RTCDataChannel> target;
    {
      std::lock_guard lock(mutex_);
      if (!fixed_destination_) {
        if (!last_sender_ || last_sender_->sin_port != from.sin_port ||
            last_sender_->sin_addr.s_addr != from.sin_addr.s_addr) {
          sender_changes.record();
          sender = from;
        }
        last_sender_ = from;
      }
      target = target_;
    }
    counters_.datagrams_in.fetch_add(1, std::memory_order_relaxed);
    if (!target) {
      counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The stack refuses a message over the peer's a=max-message-size (RFC
    // 8841) before anything leaves; its error names both sizes.
    if (auto sent = target->send(std::span(buffer.data(), static_cast<std::size_t>(got))); !sent) {
      counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
      refusal = sent.error().text();
      refusals.record();
    }
  }
  tell(true);
}

bool Bridge::send_datagram(std::span<const std::byte> datagram) {
  std::shared_ptr<rtc::RTCDataChannel> target;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  if (!target) return false;
  counters_.datagrams_in.fetch_add(1, std::memory_order_relaxed);
  if (!target->send(datagram)) counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Bridge::finish(int status, const std::string& why) {
  std::lock_guard lock(mutex_);
  if (finished_set_) return;
  finished_set_ = true;
  log_->log(status == 0 ? spdlog::level::info : spdlog::level::err, "{}", why);
  finished_.set_value(status);
}

void Bridge::close_channels() {
  for (const auto& channel : channels_) {
    channel->close(nullptr);
  }
  channels_.clear();
  std::lock_guard lock(mutex_);
  target_.reset();
}

void Bridge::choose_target(const std::shared_ptr<rtc::RTCDataChannel>& channel, bool remote) {
  std::lock_guard lock(mutex_);
  if (!target_ || (remote && !target_remote_)) {
    target_ = channel;
    target_remote_ = remote;
  }
}

void Bridge::forget_target(const std::shared_ptr<rtc::RTCDataChannel>& channel) {
  std::lock_guard lock(mutex_);
  if (target_ == channel) target_.reset();
}

void Bridge::to_udp(const std::vector<std::byte>& message) {
  std::optional<sockaddr_in> to;
  {
    std::lock_guard lock(mutex_);
    to = last_sender_;
  }
  if (!to) {
    counters_.unroutable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.messages_in.fetch_add(1, std::memory_order_relaxed);
  (void)::sendto(socket_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
                 sizeof(*to));
}

}  // namespace grenlow_offer
