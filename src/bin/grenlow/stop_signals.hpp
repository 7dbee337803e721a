// Stopping on SIGTERM (systemctl stop) and SIGINT (Ctrl-C). The first signal
// runs the run's current stop action, which closes what the peer must learn
// about (the peer connection: SCTP ends, DTLS sends close_notify), and the
// process ends with status 0 once the run returns, or after kStopGrace at the
// latest; a second signal ends it at once. Before any action is set (the
// offer is still awaited) a signal ends the process at once, with status 0.
//
// The signals are taken by a thread of their own with sigwait, so no code
// runs in a signal handler. start() must come before any other thread is
// made: threads inherit the blocked signal mask.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace grenlow {

inline constexpr std::chrono::milliseconds kStopGrace{1000};

class StopSignals {
 public:
  using Action = std::function<void()>;

  // Blocks SIGTERM and SIGINT for this thread and those made after it, and
  // starts the thread that waits for them.
  [[nodiscard]] static base::Result<StopSignals> start();

  // Replaces the action the first signal runs (on the signal thread; it must
  // not block). An empty action means: end at once.
  void on_stop(Action action);

  struct Shared;

 private:
  explicit StopSignals(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace grenlow
