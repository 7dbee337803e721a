// Notice queues: capacity 1, empty notices, many senders, one receiver.
// Posting never waits: a notice posted while one is pending, or after the
// receiver is gone, is dropped silently. A wait ends on a notice or, once
// every sender is gone, at once. The receiver waits either asynchronously on
// an io_context or by blocking its thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace grenlow {

namespace detail {
struct NoticeState;
}

template <class Tag>
class NoticeReceiver;

template <class Tag>
class NoticeSender {
 public:
  NoticeSender() = default;
  NoticeSender(const NoticeSender& other);
  NoticeSender(NoticeSender&& other) noexcept;
  NoticeSender& operator=(const NoticeSender& other);
  NoticeSender& operator=(NoticeSender&& other) noexcept;
  ~NoticeSender();

  // Never waits. False when the notice was dropped (one already pending, or
  // no receiver); callers ignore that.
  bool post() const noexcept;

  void reset() noexcept;
  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class T>
  friend std::pair<NoticeSender<T>, NoticeReceiver<T>> make_notice_queue();
  explicit NoticeSender(std::shared_ptr<detail::NoticeState> state) noexcept;
  std::shared_ptr<detail::NoticeState> state_;
};

template <class Tag>
class NoticeReceiver {
 public:
  NoticeReceiver() = default;
  NoticeReceiver(NoticeReceiver&& other) noexcept;
  NoticeReceiver& operator=(NoticeReceiver&& other) noexcept;
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;
  ~NoticeReceiver();

  // Runs `done` once on `executor` when a notice has been taken or no sender
  // is left. One wait at a time.
  void async_wait(boost::asio::io_context& executor, std::function<void()> done);

  // Blocks the calling thread until a notice has been taken or no sender is
  // left. Not for an executor's own thread.
  void wait();

  // Takes a pending notice without waiting.
  [[nodiscard]] bool try_take() noexcept;

  void reset() noexcept;
  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class T>
  friend std::pair<NoticeSender<T>, NoticeReceiver<T>> make_notice_queue();
  explicit NoticeReceiver(std::shared_ptr<detail::NoticeState> state) noexcept;
  std::shared_ptr<detail::NoticeState> state_;
};

template <class Tag>
[[nodiscard]] std::pair<NoticeSender<Tag>, NoticeReceiver<Tag>> make_notice_queue();

// ICE gathering is complete: from the peer event handler to the setup.
struct GatheringTag;
// Time to close the data channel: to the closer.
struct ShutdownTag;

using GatheringSender = NoticeSender<GatheringTag>;
using GatheringReceiver = NoticeReceiver<GatheringTag>;
using ShutdownSender = NoticeSender<ShutdownTag>;
using ShutdownReceiver = NoticeReceiver<ShutdownTag>;

[[nodiscard]] inline std::pair<GatheringSender, GatheringReceiver> make_gathering_queue() {
  return make_notice_queue<GatheringTag>();
}
[[nodiscard]] inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_queue() {
  return make_notice_queue<ShutdownTag>();
}

}  // namespace grenlow
