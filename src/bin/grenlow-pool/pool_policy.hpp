// When the pool starts a session, as a state machine without processes:
// events in (a session started, received its offer, ended; the clock), the
// number of sessions to start now out.
//
// The rule. The pool keeps `waiting` sessions waiting for an offer, and
// starts another as soon as one has received its offer, as long as fewer
// than `sessions` run. A session that ends without an offer soon after its
// start is a failure of the waiting side (the relay is down, the
// configuration is wrong): each such failure doubles a pause before the
// next start, up to a minute, and while failures last only one session is
// started per pause. An offer, or a session that waited long enough before
// it ended, ends the back-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace grenlow_pool {

using Clock = std::chrono::steady_clock;
using SessionKey = std::int64_t;  // the session's process id

struct PoolLimits {
  std::size_t waiting = 4;
  std::size_t sessions = 16;
  Clock::duration first_pause = std::chrono::milliseconds(500);
  Clock::duration longest_pause = std::chrono::seconds(60);
  // A session that ends sooner than this after its start without an offer
  // counts as a failure.
  Clock::duration steady_life = std::chrono::seconds(10);
};

class PoolPolicy {
 public:
  explicit PoolPolicy(PoolLimits limits) : limits_(limits) {}

  void started(SessionKey key, Clock::time_point now);
  void offered(SessionKey key);
  void ended(SessionKey key, Clock::time_point now);

  // How many sessions to start now.
  [[nodiscard]] std::size_t to_start(Clock::time_point now) const;
  // When to ask again while a pause holds the starts back; none otherwise.
  [[nodiscard]] std::optional<Clock::time_point> paused_until(Clock::time_point now) const;

  [[nodiscard]] std::size_t waiting() const noexcept;
  [[nodiscard]] std::size_t running() const noexcept { return sessions_.size(); }
  [[nodiscard]] std::size_t failures() const noexcept { return failures_; }
  [[nodiscard]] Clock::duration pause() const noexcept;

 private:
  struct Session {
    Clock::time_point started;
    bool offered = false;
  };

  PoolLimits limits_;
  std::map<SessionKey, Session> sessions_;
  std::size_t failures_ = 0;
  Clock::time_point hold_until_{};
};

}  // namespace grenlow_pool
