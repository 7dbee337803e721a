// The pool's start rule.
#include "pool_policy.hpp"

#include <algorithm>

namespace grenlow_pool {

void PoolPolicy::started(SessionKey key, Clock::time_point now) {
  sessions_[key] = Session{now, false};
  // While failures last, each start is a probe: the next one waits a pause.
  if (failures_ > 0) hold_until_ = now + pause();
}

void PoolPolicy::offered(SessionKey key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.offered = true;
  failures_ = 0;
  hold_until_ = {};
}

void PoolPolicy::ended(SessionKey key, Clock::time_point now) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  const Session session = it->second;
  sessions_.erase(it);
  if (session.offered) return;  // a user's session, however it ended
  if (now - session.started < limits_.steady_life) {
    ++failures_;
    hold_until_ = now + pause();
  } else {
    failures_ = 0;
    hold_until_ = {};
  }
}

std::size_t PoolPolicy::waiting() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return !entry.second.offered; }));
}

Clock::duration PoolPolicy::pause() const noexcept {
  if (failures_ == 0) return Clock::duration::zero();
  Clock::duration pause = limits_.first_pause;
  for (std::size_t i = 1; i < failures_ && pause < limits_.longest_pause; ++i) pause *= 2;
  return std::min(pause, limits_.longest_pause);
}

std::size_t PoolPolicy::to_start(Clock::time_point now) const {
  if (now < hold_until_) return 0;
  const std::size_t waiting_now = waiting();
  const std::size_t missing = waiting_now >= limits_.waiting ? 0 : limits_.waiting - waiting_now;
  const std::size_t room = running() >= limits_.sessions ? 0 : limits_.sessions - running();
  const std::size_t wanted = std::min(missing, room);
  return failures_ > 0 ? std::min<std::size_t>(wanted, 1) : wanted;
}

std::optional<Clock::time_point> PoolPolicy::paused_until(Clock::time_point now) const {
  if (now >= hold_until_) return std::nullopt;
  return hold_until_;
}

}  // namespace grenlow_pool
