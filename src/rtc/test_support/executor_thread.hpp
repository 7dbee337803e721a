// An io_context running on its own thread for layer tests, with bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace rtc::test {

inline constexpr std::chrono::seconds kDefaultWait{10};

class ExecutorThread {
 public:
  ExecutorThread();
  ~ExecutorThread();
  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;

  [[nodiscard]] boost::asio::io_context& context() noexcept;
  [[nodiscard]] bool on_executor() const noexcept;

  // Runs `task` on the executor thread and waits for it (bounded). Returns
  // false when it did not finish in time.
  bool run(std::function<void()> task, std::chrono::milliseconds limit = kDefaultWait);

  // Stops the loop and joins the thread; pending handlers are dropped.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// Polls `condition` every millisecond until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDefaultWait);

}  // namespace rtc::test
