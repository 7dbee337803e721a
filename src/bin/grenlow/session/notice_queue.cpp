// Notice queue state: one pending flag guarded by a mutex, a condition
// variable for blocking waits and one stored completion for asynchronous ones.
#include "session/notice_queue.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace grenlow {

namespace detail {

struct NoticeState {
  std::mutex mutex;
  std::condition_variable ready;
  bool pending = false;
  bool receiver_alive = true;
  std::size_t senders = 1;
  // The asynchronous wait in progress, if any.
  std::function<void()> waiter;
  boost::asio::io_context* waiter_executor = nullptr;

  // Called with the lock held when the wait in progress is satisfied: hands
  // back what must run once the lock is released.
  [[nodiscard]] std::pair<boost::asio::io_context*, std::function<void()>> take_waiter() {
    return {std::exchange(waiter_executor, nullptr), std::exchange(waiter, nullptr)};
  }
};

namespace {

void resume(std::pair<boost::asio::io_context*, std::function<void()>> waiter) {
  if (waiter.first != nullptr && waiter.second) {
    boost::asio::post(*waiter.first, std::move(waiter.second));
  }
}

}  // namespace
}  // namespace detail

template <class Tag>
NoticeSender<Tag>::NoticeSender(std::shared_ptr<detail::NoticeState> state) noexcept : state_(std::move(state)) {}

template <class Tag>
NoticeSender<Tag>::NoticeSender(const NoticeSender& other) : state_(other.state_) {
  if (state_) {
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

template <class Tag>
NoticeSender<Tag>::NoticeSender(NoticeSender&& other) noexcept : state_(std::move(other.state_)) {}

template <class Tag>
NoticeSender<Tag>& NoticeSender<Tag>::operator=(const NoticeSender& other) {
  if (this != &other) {
    NoticeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <class Tag>
NoticeSender<Tag>& NoticeSender<Tag>::operator=(NoticeSender&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class Tag>
NoticeSender<Tag>::~NoticeSender() {
  reset();
}

template <class Tag>
bool NoticeSender<Tag>::post() const noexcept {
  if (!state_) {
    return false;
  }
  std::pair<boost::asio::io_context*, std::function<void()>> waiter;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->pending) {
      return false;
    }
    if (state_->waiter) {
      waiter = state_->take_waiter();  // the notice is taken by that wait
    } else {
      state_->pending = true;
    }
  }
  state_->ready.notify_one();
  detail::resume(std::move(waiter));
  return true;
}

template <class Tag>
void NoticeSender<Tag>::reset() noexcept {
  if (!state_) {
    return;
  }
  std::pair<boost::asio::io_context*, std::function<void()>> waiter;
  bool last = false;
  {
    const std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
    if (last) {
      waiter = state_->take_waiter();
    }
  }
  if (last) {
    state_->ready.notify_all();
    detail::resume(std::move(waiter));
  }
  state_.reset();
}

template <class Tag>
NoticeReceiver<Tag>::NoticeReceiver(std::shared_ptr<detail::NoticeState> state) noexcept : state_(std::move(state)) {}

template <class Tag>
NoticeReceiver<Tag>::NoticeReceiver(NoticeReceiver&& other) noexcept : state_(std::move(other.state_)) {}

template <class Tag>
NoticeReceiver<Tag>& NoticeReceiver<Tag>::operator=(NoticeReceiver&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class Tag>
NoticeReceiver<Tag>::~NoticeReceiver() {
  reset();
}

template <class Tag>
void NoticeReceiver<Tag>::async_wait(boost::asio::io_context& executor, std::function<void()> done) {
  if (!state_) {
    boost::asio::post(executor, std::move(done));
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->pending && state_->senders > 0) {
      state_->waiter = std::move(done);
      state_->waiter_executor = &executor;
      return;
    }
    state_->pending = false;
  }
  boost::asio::post(executor, std::move(done));
}

template <class Tag>
void NoticeReceiver<Tag>::wait() {
  if (!state_) {
    return;
  }
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [this] { return state_->pending || state_->senders == 0; });
  state_->pending = false;
}

template <class Tag>
bool NoticeReceiver<Tag>::try_take() noexcept {
  if (!state_) {
    return false;
  }
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->pending, false);
}

template <class Tag>
void NoticeReceiver<Tag>::reset() noexcept {
  if (!state_) {
    return;
  }
  std::function<void()> dropped;
  {
    const std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->pending = false;
    dropped = state_->take_waiter().second;  // destroyed outside the lock
  }
  state_.reset();
}

template <class Tag>
std::pair<NoticeSender<Tag>, NoticeReceiver<Tag>> make_notice_queue() {
  auto state = std::make_shared<detail::NoticeState>();
  return {NoticeSender<Tag>(state), NoticeReceiver<Tag>(state)};
}

template class NoticeSender<GatheringTag>;
template class NoticeReceiver<GatheringTag>;
template std::pair<GatheringSender, GatheringReceiver> make_notice_queue<GatheringTag>();
template class NoticeSender<ShutdownTag>;
template class NoticeReceiver<ShutdownTag>;
template std::pair<ShutdownSender, ShutdownReceiver> make_notice_queue<ShutdownTag>();

}  // namespace grenlow
