// An io_context running on its own thread for layer tests.
#include "test_support/executor_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>

namespace rtc::test {

namespace net = boost::asio;

struct ExecutorThread::State {
  net::io_context context{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{context.get_executor()};
};

ExecutorThread::ExecutorThread() : state_(std::make_unique<State>()) {
  thread_ = std::thread([this] { state_->context.run(); });
}

ExecutorThread::~ExecutorThread() {
  stop();
}

net::io_context& ExecutorThread::context() noexcept {
  return state_->context;
}

bool ExecutorThread::on_executor() const noexcept {
  return state_->context.get_executor().running_in_this_thread();
}

bool ExecutorThread::run(std::function<void()> task, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  net::post(state_->context, [task = std::move(task), done] {
    task();
    done->set_value();
  });
  return future.wait_for(limit) == std::future_status::ready;
}

void ExecutorThread::stop() {
  if (!thread_.joinable()) {
    return;
  }
  state_->guard.reset();
  state_->context.stop();
  thread_.join();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rtc::test
