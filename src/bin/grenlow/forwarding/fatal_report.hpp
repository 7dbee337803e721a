// A fatal error raised inside the forwarding stage (on the runtime or on a
// forwarding thread) travels back to the run sequence through this slot: the
// raiser records it and posts a shutdown notice, the closer wakes and hands
// the error back instead of finishing normally. The first error wins.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "session/notice_queue.hpp"

namespace grenlow {

class FatalReport {
 public:
  // Records `error` (unless one is there already) and wakes the closer.
  void raise(base::Error error, const ShutdownSender& shutdown) {
    {
      const std::lock_guard lock(mutex_);
      if (!error_) {
        error_ = std::move(error);
      }
    }
    (void)shutdown.post();
  }

  [[nodiscard]] std::optional<base::Error> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<base::Error> error_;
};

using FatalReportPtr = std::shared_ptr<FatalReport>;

}  // namespace grenlow
