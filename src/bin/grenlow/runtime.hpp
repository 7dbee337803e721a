// The asynchronous runtime: an io_context run by worker threads that we start
// ourselves, so that their names, stack sizes and start hooks are ours.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace grenlow {

// Every thread the tool creates gets this stack size. Sanitizer builds need
// more room for their shadow frames.
#if defined(GRENLOW_SANITIZED_BUILD)
inline constexpr std::size_t kThreadStackSize = 204800 * 8;
#else
inline constexpr std::size_t kThreadStackSize = 204800;
#endif

// The runtime's name as it appears in thread names and log texts.
inline constexpr std::string_view kRuntimeName = "ASIO";
inline constexpr std::string_view kRuntimeNameLower = "asio";

class Runtime {
 public:
  struct Options {
    std::string thread_name;  // at most 15 characters (Linux limit)
    std::size_t worker_count = 1;
    std::function<void()> on_thread_start;  // runs first on every worker
  };

  [[nodiscard]] static base::Result<std::unique_ptr<Runtime>> create(const Options& options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins the workers (unless called from one).
  ~Runtime();

  [[nodiscard]] boost::asio::io_context& context() noexcept;

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace grenlow
