// The runtime's workers run io_context::run under a work guard until the
// runtime is destroyed.
#include "runtime.hpp"

#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "thread.hpp"

namespace grenlow {

namespace net = boost::asio;

struct Runtime::State {
  net::io_context context{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::vector<ThreadHandle> workers;
};

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<Runtime>> Runtime::create(const Options& options) {
  auto state = std::make_unique<State>();
  state->guard.emplace(state->context.get_executor());
  for (std::size_t i = 0; i < options.worker_count; ++i) {
    auto worker = spawn_thread(options.thread_name, kThreadStackSize,
                               [context = &state->context, hook = options.on_thread_start] {
                                 if (hook) {
                                   hook();
                                 }
                                 context->run();
                               });
    if (!worker) {
      state->guard.reset();
      state->context.stop();
      for (auto& started : state->workers) {
        started.join();
      }
      return tl::unexpected(worker.error());
    }
    state->workers.push_back(std::move(*worker));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::~Runtime() {
  state_->guard.reset();
  state_->context.stop();
  for (auto& worker : state_->workers) {
    if (!state_->context.get_executor().running_in_this_thread()) {
      worker.join();
    }
  }
}

net::io_context& Runtime::context() noexcept {
  return state_->context;
}

}  // namespace grenlow
