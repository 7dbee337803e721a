#include "sctp/send_rate.hpp"

#include <algorithm>
#include <cmath>

namespace rtc::sctp {

namespace {

using Seconds = std::chrono::duration<double>;

}  // namespace

bool SendRate::admit(Clock::time_point now, std::size_t bytes) {
  demand_bytes_ += static_cast<double>(bytes);
  if (limit_) {
    refill(now);
    // A message may overdraw the bucket (one larger than the burst must pass
    // too); the debt delays the next.
    if (tokens_ <= 0) {
      return false;
    }
    tokens_ -= static_cast<double>(bytes);
  }
  admitted_bytes_ += static_cast<double>(bytes);
  return true;
}

void SendRate::refill(Clock::time_point now) {
  const double burst = std::max(static_cast<double>(config_.min_burst), *limit_ * Seconds(config_.burst).count());
  if (!refilled_) {
    tokens_ = burst;
  } else if (now > *refilled_) {
    tokens_ = std::min(burst, tokens_ + *limit_ * Seconds(now - *refilled_).count());
  }
  refilled_ = now;
}

std::chrono::milliseconds SendRate::interval(std::chrono::milliseconds srtt) const {
  return std::max(config_.min_interval, srtt);
}

bool SendRate::due(Clock::time_point now) const {
  return !decided_ || now - *decided_ >= config_.min_interval;
}

std::chrono::milliseconds SendRate::min_rtt() const {
  if (min_rtt_now_ && min_rtt_before_) {
    return std::min(*min_rtt_now_, *min_rtt_before_);
  }
  return min_rtt_now_.value_or(min_rtt_before_.value_or(std::chrono::milliseconds{0}));
}

void SendRate::update(const Reading& reading) {
  const auto now = reading.now;
  if (reading.srtt.count() > 0) {
    if (now - window_start_ >= config_.min_rtt_window) {
      min_rtt_before_ = min_rtt_now_;
      min_rtt_now_.reset();
      window_start_ = now;
    }
    min_rtt_now_ = std::min(min_rtt_now_.value_or(reading.srtt), reading.srtt);
  }
  if (!decided_) {
    decided_ = now;
    sent_at_decision_ = reading.sent;
    abandoned_at_decision_ = reading.abandoned;
    demand_bytes_ = admitted_bytes_ = 0;
    return;
  }
  const auto elapsed = now - *decided_;
  if (elapsed < interval(reading.srtt)) {
    return;
  }
  const double seconds = Seconds(elapsed).count();
  const double demand_rate = demand_bytes_ / seconds;
  const double admitted_rate = admitted_bytes_ / seconds;
  const std::uint64_t sent = reading.sent - std::min(reading.sent, sent_at_decision_);
  const std::uint64_t abandoned = reading.abandoned - std::min(reading.abandoned, abandoned_at_decision_);
  decided_ = now;
  sent_at_decision_ = reading.sent;
  abandoned_at_decision_ = reading.abandoned;
  demand_bytes_ = admitted_bytes_ = 0;
  if (now < hold_until_) {
    loss_sent_ = loss_abandoned_ = 0;
    return;
  }

  // The share abandoned, once enough messages make one.
  loss_sent_ += sent;
  loss_abandoned_ += abandoned;
  if (loss_sent_ >= config_.min_messages) {
    loss_ = static_cast<double>(loss_abandoned_) / static_cast<double>(loss_sent_);
    loss_sent_ = loss_abandoned_ = 0;
  }
  const auto least = min_rtt();
  const bool delayed =
      reading.srtt.count() > 0 && least.count() > 0 && reading.srtt > least + std::max(config_.delay_margin, least / 4);
  // A queue that drops what we send: the round trip grew and some of our
  // messages are lost. A longer round trip alone may be a queue on the way
  // back, in front of the peer's SACKs, that our rate does not feed; loss
  // alone is the path's (radio, a lossy link), and answering it would only
  // add our own drops to the path's.
  if (delayed && loss_ >= config_.queue_loss) {
    const double sent_rate = limit_ ? std::min(*limit_, admitted_rate) : admitted_rate;
    if (!limit_) {
      before_ = sent_rate;
    }
    // A share below what got through.
    limit_ = std::max(config_.min_rate, sent_rate * (1.0 - loss_) * config_.decrease);
    // The round trip shows the decrease only once the queue it left drains,
    // and the next decision needs a share of its own.
    hold_until_ = now + interval(reading.srtt);
    loss_ = 0;
    return;
  }
  if (limit_) {
    // Back towards the rate sent before the congestion quickly, near it
    // slowly.
    const double growth = *limit_ < before_ / 2 ? config_.recovery_per_second : config_.increase_per_second;
    *limit_ *= std::pow(1.0 + growth, seconds);
    if (*limit_ >= config_.release * demand_rate) {
      limit_.reset();
      refilled_.reset();
    }
  }
}

}  // namespace rtc::sctp
