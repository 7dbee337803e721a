// A data channel handle bound to the association's channel later.
#include "pc/deferred_data_channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace rtc::pc {

namespace net = boost::asio;

DeferredDataChannel::DeferredDataChannel(net::io_context& executor, std::string label, DataChannelInit init)
    : executor_(executor), label_(std::move(label)), init_(std::move(init)) {}

bool DeferredDataChannel::close_requested() const {
  std::lock_guard lock(mutex_);
  return close_requested_;
}

void DeferredDataChannel::bind(const std::shared_ptr<RTCDataChannel>& channel) {
  EventHandler handler;
  CloseHandler done;
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    if (bound_ || abandoned_) {
      return;
    }
    bound_ = channel;
    fast_.store(channel.get(), std::memory_order_release);
    handler = std::exchange(handler_, nullptr);
    close_now = close_requested_;
    done = std::exchange(close_done_, nullptr);
  }
  if (handler) {
    channel->on_event(std::move(handler));
  }
  if (close_now) {
    channel->close(std::move(done));
  }
}

void DeferredDataChannel::abandon(const std::string& reason) {
  CloseHandler done;
  bool deliver = false;
  {
    std::lock_guard lock(mutex_);
    if (bound_ || abandoned_) {
      return;
    }
    abandoned_ = true;
    abandon_reason_ = reason;
    done = std::exchange(close_done_, nullptr);
    deliver = handler_ != nullptr;
  }
  if (deliver) {
    deliver_end(reason);
  }
  if (done) {
    net::post(executor_, [done = std::move(done)] { done({}); });
  }
}

// The closing events of a channel that never opened, in order, once.
void DeferredDataChannel::deliver_end(const std::string& reason) {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (end_delivered_) {
      return;
    }
    end_delivered_ = true;
    handler = std::exchange(handler_, nullptr);
  }
  net::post(executor_, [handler = std::move(handler), reason] {
    if (!reason.empty()) {
      DataChannelEvent error;
      error.kind = DataChannelEvent::Kind::Error;
      error.error = reason;
      handler(std::move(error));
    }
    DataChannelEvent close;
    close.kind = DataChannelEvent::Kind::Close;
    handler(std::move(close));
    DataChannelEvent end;
    end.kind = DataChannelEvent::Kind::EndOfStream;
    handler(std::move(end));
  });
}

std::optional<std::uint16_t> DeferredDataChannel::id() const {
  std::shared_ptr<RTCDataChannel> bound;
  {
    std::lock_guard lock(mutex_);
    bound = bound_;
  }
  return bound ? bound->id() : init_.negotiated_id;
}

std::size_t DeferredDataChannel::buffered_amount() const {
  auto* channel = fast_.load(std::memory_order_acquire);
  return channel != nullptr ? channel->buffered_amount() : 0;
}

void DeferredDataChannel::on_event(EventHandler handler) {
  std::unique_lock lock(mutex_);
  if (bound_) {
    auto bound = bound_;
    lock.unlock();
    bound->on_event(std::move(handler));
    return;
  }
  handler_ = std::move(handler);
  const bool deliver = abandoned_;
  const std::string reason = abandon_reason_;
  lock.unlock();
  if (deliver) {
    deliver_end(reason);
  }
}

base::Status DeferredDataChannel::send(std::span<const std::byte> message, bool is_text) {
  if (auto* channel = fast_.load(std::memory_order_acquire)) {
    return channel->send(message, is_text);
  }
  return base::fail("the data channel is not open");
}

void DeferredDataChannel::close(CloseHandler done) {
  std::unique_lock lock(mutex_);
  if (bound_) {
    auto bound = bound_;
    lock.unlock();
    bound->close(std::move(done));
    return;
  }
  if (abandoned_) {
    lock.unlock();
    if (done) {
      net::post(executor_, [done = std::move(done)] { done({}); });
    }
    return;
  }
  close_requested_ = true;
  if (close_done_ && done) {
    // Several close calls before binding: each completion runs.
    close_done_ = [first = std::move(close_done_), second = std::move(done)](const base::Status& status) {
      first(status);
      second(status);
    };
  } else if (done) {
    close_done_ = std::move(done);
  }
}

}  // namespace rtc::pc
