// For tests: an RTCDataChannel whose events the test emits and whose sends
// it reads back. Events are delivered on the given io_context, one at a time
// and in order, like the real stack does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rtc/data_channel.hpp"

namespace grenlow::test {

class FakeDataChannel final : public rtc::RTCDataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  explicit FakeDataChannel(boost::asio::io_context& executor, std::string label = "data", std::uint16_t id = 1)
      : executor_(executor), label_(std::move(label)), id_(id) {}

  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] std::string protocol() const override { return "raw"; }
  [[nodiscard]] std::optional<std::uint16_t> id() const override { return id_; }
  [[nodiscard]] std::size_t buffered_amount() const override { return 0; }
  [[nodiscard]] std::uint64_t messages_abandoned() const override { return abandoned; }

  void on_event(EventHandler handler) override {
    boost::asio::post(executor_, [this, self = shared_from_this(), handler = std::move(handler)]() mutable {
      handler_ = std::move(handler);
      for (auto& event : early_) {
        deliver(std::move(event));
      }
      early_.clear();
    });
  }

  [[nodiscard]] base::Status send(std::span<const std::byte> message, bool is_text) override {
    const std::lock_guard lock(mutex_);
    if (send_error_) {
      return base::fail(*send_error_);
    }
    sent_.emplace_back(message.begin(), message.end());
    sent_text_.push_back(is_text);
    changed_.notify_all();
    return {};
  }

  // Delivers Close, then EndOfStream, then calls `done`.
  void close(CloseHandler done) override {
    {
      const std::lock_guard lock(mutex_);
      ++close_calls_;
    }
    boost::asio::post(executor_, [this, self = shared_from_this(), done = std::move(done)] {
      if (!closed_) {
        closed_ = true;
        emit_now(event_of(rtc::DataChannelEvent::Kind::Close));
        emit_now(event_of(rtc::DataChannelEvent::Kind::EndOfStream));
      }
      done(close_error_ ? base::Status(base::fail(*close_error_)) : base::Status{});
    });
  }

  // Test side.
  static rtc::DataChannelEvent event_of(rtc::DataChannelEvent::Kind kind, std::vector<std::byte> data = {},
                                        bool is_text = false) {
    rtc::DataChannelEvent event;
    event.kind = kind;
    event.data = std::move(data);
    event.is_text = is_text;
    return event;
  }
  void emit(rtc::DataChannelEvent event) {
    boost::asio::post(executor_, [this, self = shared_from_this(), event = std::move(event)]() mutable {
      emit_now(std::move(event));
    });
  }
  void emit_open() { emit(event_of(rtc::DataChannelEvent::Kind::Open)); }
  void emit_message(std::vector<std::byte> data, bool is_text = false) {
    emit(event_of(rtc::DataChannelEvent::Kind::Message, std::move(data), is_text));
  }

  // Every send fails with `error` from now on; an empty text ends that.
  void fail_sends_with(std::string error) {
    const std::lock_guard lock(mutex_);
    send_error_ = error.empty() ? std::nullopt : std::optional<std::string>(std::move(error));
  }
  void fail_close_with(std::string error) { close_error_ = std::move(error); }

  // What messages_abandoned() reports.
  std::atomic<std::uint64_t> abandoned{0};

  // Waits until `count` messages were sent, or `timeout` passed.
  [[nodiscard]] std::vector<std::vector<std::byte>> wait_sent(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
    return sent_;
  }
  [[nodiscard]] std::vector<bool> sent_text_flags() {
    const std::lock_guard lock(mutex_);
    return sent_text_;
  }
  [[nodiscard]] int close_calls() {
    const std::lock_guard lock(mutex_);
    return close_calls_;
  }

 private:
  void emit_now(rtc::DataChannelEvent event) {
    if (handler_) {
      deliver(std::move(event));
    } else {
      early_.push_back(std::move(event));
    }
  }
  void deliver(rtc::DataChannelEvent event) {
    const bool last = event.kind == rtc::DataChannelEvent::Kind::EndOfStream;
    handler_(std::move(event));
    if (last) {
      handler_ = nullptr;  // nothing follows the end of the stream
    }
  }

  boost::asio::io_context& executor_;
  std::string label_;
  std::uint16_t id_;
  // Executor thread only.
  EventHandler handler_;
  std::deque<rtc::DataChannelEvent> early_;
  bool closed_ = false;
  std::optional<std::string> close_error_;
  // Any thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> send_error_;
  std::vector<std::vector<std::byte>> sent_;
  std::vector<bool> sent_text_;
  int close_calls_ = 0;
};

}  // namespace grenlow::test
