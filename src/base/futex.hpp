// A futex word: the kernel's wait-and-wake on one 32-bit value, with a time
// limit on the wait, which std::atomic's wait lacks. Waits and wakes are
// process-private. The word carries no data; whoever changes what a waiter
// waits for bumps the word (under the lock that guards that state) and then
// wakes, so a wake between a waiter's check and its sleep is never lost: the
// kernel compares the word before it sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace base {

class FutexWord {
 public:
  [[nodiscard]] std::uint32_t load() const noexcept { return word().load(std::memory_order_acquire); }

  // Changes the value, so that a waiter that saw the old one does not sleep.
  void bump() noexcept { word().fetch_add(1, std::memory_order_acq_rel); }

  // Sleeps while the value is still `seen`, at most `timeout`. Returns early
  // on a wake, a change or a signal; the caller checks what it waits for.
  void wait_for(std::uint32_t seen, std::chrono::nanoseconds timeout) const noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) {
      return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec relative{.tv_sec = static_cast<std::time_t>(seconds.count()),
                            .tv_nsec = static_cast<long>((timeout - seconds).count())};
    (void)::syscall(SYS_futex, &value_, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  }

  void wake_one() const noexcept { (void)::syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  void wake_all() const noexcept {
    (void)::syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  [[nodiscard]] std::atomic_ref<std::uint32_t> word() const noexcept { return std::atomic_ref<std::uint32_t>(value_); }

  // Only ever touched through atomic_ref or by the kernel.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) mutable std::uint32_t value_ = 0;
};

}  // namespace base
