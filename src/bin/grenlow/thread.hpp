// Operating-system threads with a name and a stack size of our choosing.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace grenlow {

// A handle to a started thread. Dropping it leaves the thread running
// (threads are detached unless joined explicitly); finished() tells whether
// the body has returned.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  struct Shared;

  [[nodiscard]] bool finished() const noexcept;
  // Waits for the body to return. Only for threads nobody else waits on.
  void join();

 private:
  friend base::Result<ThreadHandle> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);
  std::shared_ptr<Shared> shared_;
  unsigned long native_ = 0;
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (truncated to the 15 characters
// Linux keeps) with a stack of `stack_size` bytes, or the platform default
// when 0.
[[nodiscard]] base::Result<ThreadHandle> spawn_thread(std::string name, std::size_t stack_size,
                                                      std::function<void()> body);

}  // namespace grenlow
