// Stop tokens among the forwarding units, and the two ways of posting them.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include "base/bounded_queue.hpp"
#include "session/notice_queue.hpp"

namespace grenlow {

// Holds at most four tokens; further ones are dropped. Only `true` is posted.
inline constexpr std::size_t kStopQueueCapacity = 4;

using StopSender = base::QueueSender<bool>;
using StopReceiver = base::QueueReceiver<bool>;

[[nodiscard]] inline std::pair<StopSender, StopReceiver> make_stop_queue() {
  return base::make_bounded_queue<bool>(kStopQueueCapacity);
}

// Takes one token without waiting: true when a `true` token was taken. Each
// token stops exactly one unit, whichever looks first.
[[nodiscard]] bool take_stop_token(StopReceiver& stop);

// Like take_stop_token, but waits up to `period` for a token. Used where a
// unit would otherwise check in a loop without pause; when the queue has no
// sender left it still waits out the period.
[[nodiscard]] bool wait_stop_token(StopReceiver& stop, std::chrono::milliseconds period);

// Posts `count` times a `true` token and a shutdown notice, alternating,
// neither of them waiting. Refusals are ignored.
void signal_stop(StopSender& stop, const ShutdownSender& shutdown, std::size_t count);

}  // namespace grenlow
