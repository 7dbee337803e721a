// A bounded multi-producer, multi-consumer queue with a sending and a
// receiving end, in the manner of a channel:
// - try_send never waits: a full queue, or one whose receivers are all gone,
//   refuses the item and hands the refusal back to the caller;
// - receive_for waits at most the given time, and returns at once when the
//   queue is empty and every sender is gone.
// Ends are counted: copying an end adds one, destroying or resetting it takes
// one away. The only lock is the queue's own; it is never held while waking a
// waiter.
//
// Waiting is on a futex word rather than a condition variable: a waiter woken
// from a condition variable retakes the mutex as if it were contended, and
// its next unlock then makes a wake system call that wakes nobody, once per
// wait. A sender wakes only a receiver that sleeps and that no other send
// has woken yet, so a burst costs one wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/futex.hpp"

namespace base {

enum class ReceiveError {
  TimedOut,      // nothing arrived within the wait
  Disconnected,  // empty, and no sender is left
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
class QueueState {
 public:
  explicit QueueState(std::size_t capacity) : slots_(capacity) {}

  // The sender count starts at 1 and the receiver count at 1: the first two
  // ends are made together.
  void add_sender() {
    const std::lock_guard lock(mutex_);
    ++senders_;
  }
  void add_receiver() {
    const std::lock_guard lock(mutex_);
    ++receivers_;
  }

  void remove_sender() {
    bool last = false;
    {
      const std::lock_guard lock(mutex_);
      last = --senders_ == 0;
      if (last) {
        sleepers_ = 0;
        wake_.bump();
      }
    }
    if (last) {
      wake_.wake_all();  // waiting receivers return at once now
    }
  }

  void remove_receiver() {
    const std::lock_guard lock(mutex_);
    if (--receivers_ == 0) {
      // Nobody can take what is queued: release it now, not with the last end.
      for (auto& slot : slots_) {
        slot.reset();
      }
      size_ = 0;
    }
  }

  [[nodiscard]] bool try_push(T&& item) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (receivers_ == 0 || size_ == slots_.size()) {
        return false;
      }
      slots_[(head_ + size_) % slots_.size()].emplace(std::move(item));
      ++size_;
      if (sleepers_ > 0) {
        --sleepers_;  // this one is ours to wake
        wake_.bump();
        wake = true;
      }
    }
    if (wake) {
      wake_.wake_one();
    }
    return true;
  }

  [[nodiscard]] std::optional<T> try_pop() {
    const std::lock_guard lock(mutex_);
    return pop_locked();
  }

  [[nodiscard]] tl::expected<T, ReceiveError> pop_until(std::chrono::steady_clock::time_point deadline) {
    std::optional<std::uint32_t> slept;  // the word's value when this receiver last went to sleep
    while (true) {
      {
        const std::lock_guard lock(mutex_);
        if (slept && wake_.load() == *slept) {
          // Nobody woke us (a time-out or a spurious return): count ourselves
          // out. Otherwise whoever changed the word already did.
          --sleepers_;
        }
        if (auto item = pop_locked()) {
          return std::move(*item);
        }
        if (senders_ == 0) {
          return tl::unexpected(ReceiveError::Disconnected);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return tl::unexpected(ReceiveError::TimedOut);
        }
        slept = wake_.load();
        ++sleepers_;
      }
      wake_.wait_for(*slept, deadline - std::chrono::steady_clock::now());
    }
  }

  [[nodiscard]] std::size_t size() {
    const std::lock_guard lock(mutex_);
    return size_;
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }

 private:
  std::optional<T> pop_locked() {
    if (size_ == 0) {
      return std::nullopt;
    }
    auto& slot = slots_[head_];
    std::optional<T> item(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return item;
  }

  std::mutex mutex_;
  FutexWord wake_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  std::size_t sleepers_ = 0;  // receivers asleep (or about to be) that no sender has woken yet
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      state_->add_sender();
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { reset(); }

  // Never waits. False when the queue is full or has no receiver left; the
  // item is then dropped.
  [[nodiscard]] bool try_send(T item) { return state_ && state_->try_push(std::move(item)); }

  // Gives up this end now.
  void reset() noexcept {
    if (state_) {
      state_->remove_sender();
      state_.reset();
    }
  }

  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(const QueueReceiver& other) : state_(other.state_) {
    if (state_) {
      state_->add_receiver();
    }
  }
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(const QueueReceiver& other) {
    if (this != &other) {
      QueueReceiver copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // Takes an item if one is waiting; never waits.
  [[nodiscard]] std::optional<T> try_receive() { return state_ ? state_->try_pop() : std::nullopt; }

  // Waits at most `timeout` for an item. Returns Disconnected at once when the
  // queue is empty and no sender is left.
  template <class Rep, class Period>
  [[nodiscard]] tl::expected<T, ReceiveError> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) {
      return tl::unexpected(ReceiveError::Disconnected);
    }
    return state_->pop_until(std::chrono::steady_clock::now() + timeout);
  }

  // Items waiting now.
  [[nodiscard]] std::size_t size() const { return state_ ? state_->size() : 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_ ? state_->capacity() : 0; }

  void reset() noexcept {
    if (state_) {
      state_->remove_receiver();
      state_.reset();
    }
  }

  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue holding at most `capacity` items (at least 1), with its first
// sending and receiving ends.
template <class T>
[[nodiscard]] std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace base
