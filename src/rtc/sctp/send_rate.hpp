// The rate at which an association admits partially reliable messages: our
// congestion response for messages that are never retransmitted.
//
// usrsctp (with deps/usrsctp's patch) no longer halves its window when such a
// message is lost and abandoned, so random loss on a long path costs what it
// drops and no more. Congestion is still answered, here, from what the
// association tells: a queue that drops our messages (the round trip grown
// over the least seen, and a few percent of what was sent abandoned).
// Without it the rate is not limited
// (it follows the demand); on a signal it drops below what got through,
// holds for a round trip, then grows back (doubling each second below half
// of what was sent before the congestion, by a quarter each second above)
// until it no longer limits the demand. The idea is that of real-time senders (libwebrtc's media rate
// control holds a few percent of loss for no congestion and backs off on
// delay growth); the figures are our own.
//
// Pure and single-threaded: the caller serialises admit() and update().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtc::sctp {

class SendRate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    // Decisions are taken at most once per interval, at least a round trip.
    std::chrono::milliseconds min_interval{50};
    // The round trip is congested when it exceeds the least seen by this
    // much, or by a quarter of it, whichever is more.
    std::chrono::milliseconds delay_margin{20};
    // The share of sent messages abandoned that, with a grown round trip,
    // is congestion, and the least number of messages that makes a share
    // (counted over as many intervals as it takes).
    double queue_loss = 0.02;
    std::uint64_t min_messages = 50;
    // On congestion the rate becomes this share of what got through.
    double decrease = 0.7;
    // Growth per second while limited and uncongested (compounded): below
    // half of what was sent when the congestion began, and above.
    double recovery_per_second = 1.0;
    double increase_per_second = 0.15;
    // The limit is lifted once it is this many times the demand.
    double release = 1.25;
    // The rate never falls below this, in bytes a second.
    double min_rate = 16 * 1024;
    // What a message may draw on at once: this much of the rate, and at
    // least min_burst bytes.
    std::chrono::milliseconds burst{40};
    std::size_t min_burst = std::size_t{8} * 1024;
    // The least round trip is forgotten over about this long (a path that
    // changed), keeping the least of the last two windows.
    std::chrono::seconds min_rtt_window{10};
  };

  // What the association reports: its smoothed round trip, and the running
  // counts of partially reliable messages sent and of those abandoned after
  // sending.
  struct Reading {
    Clock::time_point now;
    std::chrono::milliseconds srtt{0};
    std::uint64_t sent = 0;
    std::uint64_t abandoned = 0;
  };

  SendRate() : SendRate(Config{}) {}
  explicit SendRate(Config config) : config_(config) {}

  // Whether a message of `bytes` may be sent at `now`; it is counted as
  // demand either way.
  [[nodiscard]] bool admit(Clock::time_point now, std::size_t bytes);

  // Takes a reading; acts when an interval has passed since the last
  // decision. Readings may come as often as the caller likes.
  void update(const Reading& reading);

  // Whether a reading is due at `now` (an interval since the last decision).
  [[nodiscard]] bool due(Clock::time_point now) const;

  // The admitted rate in bytes a second, or nothing while it follows the
  // demand.
  [[nodiscard]] std::optional<double> limit() const { return limit_; }
  [[nodiscard]] std::chrono::milliseconds min_rtt() const;

 private:
  void refill(Clock::time_point now);
  [[nodiscard]] std::chrono::milliseconds interval(std::chrono::milliseconds srtt) const;

  Config config_;
  std::optional<double> limit_;
  double tokens_ = 0;
  std::optional<Clock::time_point> refilled_;

  // Since the last decision.
  std::optional<Clock::time_point> decided_;
  std::uint64_t sent_at_decision_ = 0;
  std::uint64_t abandoned_at_decision_ = 0;
  double demand_bytes_ = 0;
  double admitted_bytes_ = 0;
  std::uint64_t loss_sent_ = 0;
  std::uint64_t loss_abandoned_ = 0;
  double loss_ = 0;  // the share abandoned, as last counted
  // What was sent when the limit began.
  double before_ = 0;
  // No change before this (a round trip after a decrease).
  Clock::time_point hold_until_{};

  // Least round trip: this window's and the previous one's.
  std::optional<std::chrono::milliseconds> min_rtt_now_;
  std::optional<std::chrono::milliseconds> min_rtt_before_;
  Clock::time_point window_start_{};
};

}  // namespace rtc::sctp
