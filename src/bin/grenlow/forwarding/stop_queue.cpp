// Taking and posting stop tokens.
#include "forwarding/stop_queue.hpp"

#include <thread>

namespace grenlow {

bool take_stop_token(StopReceiver& stop) {
  const auto token = stop.try_receive();
  return token.value_or(false);
}

bool wait_stop_token(StopReceiver& stop, std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  const auto token = stop.receive_for(period);
  if (token) {
    return *token;
  }
  if (token.error() == base::ReceiveError::Disconnected) {
    std::this_thread::sleep_until(deadline);  // nobody can post: do not spin
  }
  return false;
}

void signal_stop(StopSender& stop, const ShutdownSender& shutdown, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    (void)stop.try_send(true);
    (void)shutdown.post();
  }
}

}  // namespace grenlow
