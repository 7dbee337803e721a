// The signal thread: sigwait for the first signal, run the stop action,
// then sigtimedwait for a second one or the grace period, and end.
#include "stop_signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/errno_text.hpp"
#include "forwarding/unit_names.hpp"
#include "logging.hpp"
#include "thread.hpp"

namespace grenlow {

struct StopSignals::Shared {
  std::mutex mutex;
  Action action;
};

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void end_now() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void wait_for_signals(const std::shared_ptr<StopSignals::Shared>& shared) {
  const sigset_t set = stop_set();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  log().info("Received {}: closing the connection.", number == SIGTERM ? "SIGTERM" : "SIGINT");
  StopSignals::Action action;
  {
    std::lock_guard lock(shared->mutex);
    action = shared->action;
  }
  if (!action) {
    end_now();
  }
  action();
  // The run ends on its own once the close is done; this is the latest.
  const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kStopGrace);
  timespec limit{};
  limit.tv_sec = static_cast<std::time_t>(grace.count() / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(grace.count() % 1'000'000'000);
  if (sigtimedwait(&set, nullptr, &limit) >= 0) {
    log().info("Received a second signal: ending at once.");
  }
  end_now();
}

}  // namespace

base::Result<StopSignals> StopSignals::start() {
  const sigset_t set = stop_set();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return base::fail("cannot block the stop signals: " + base::errno_text(error));
  }
  auto shared = std::make_shared<Shared>();
  auto thread = spawn_thread(std::string(kSignalThreadName), 0, [shared] { wait_for_signals(shared); });
  if (!thread) {
    // Nobody would take them: leave the signals to their default action.
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return tl::unexpected(thread.error());
  }
  return StopSignals(std::move(shared));
}

void StopSignals::on_stop(Action action) {
  std::lock_guard lock(shared_->mutex);
  shared_->action = std::move(action);
}

}  // namespace grenlow
