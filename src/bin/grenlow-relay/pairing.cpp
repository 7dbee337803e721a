// The pairing rule of one path; pairing.hpp states it.
#include "pairing.hpp"

#include <algorithm>
#include <utility>

namespace relay {

namespace {

[[nodiscard]] Action close_action(ConnectionId id, CloseCode code, std::string reason, bool rule_broken) {
  Action action;
  action.kind = Action::Kind::close;
  action.connection = id;
  action.code = code;
  action.reason = std::move(reason);
  action.rule_broken = rule_broken;
  return action;
}

[[nodiscard]] Action send_action(ConnectionId id, std::string text) {
  Action action;
  action.kind = Action::Kind::send;
  action.connection = id;
  action.text = std::move(text);
  return action;
}

}  // namespace

Clock::time_point PathPairing::ready_at(Clock::time_point connected) const {
  const Clock::time_point since = last_flight_end_ ? std::max(connected, *last_flight_end_) : connected;
  return since + limits_.settle;
}

bool PathPairing::accepts_offers(Clock::time_point now) const noexcept {
  return !answerers_.empty() || flight_ || !sessions_.empty() || !named_flights_.empty() ||
         (answerer_seen_ && now < *answerer_seen_ + limits_.answerer_window);
}

bool PathPairing::idle(Clock::time_point now) const noexcept {
  return answerers_.empty() && parked_.empty() && !flight_ && !accepts_offers(now) &&
         (!late_until_ || now >= *late_until_);
}

Actions PathPairing::answerer_connected(ConnectionId id, Clock::time_point now, std::optional<std::string> session) {
  answerer_seen_ = now;
  if (session) {
    // With the name of a handshake in flight, or of one that timed out just
    // now: its publishing connection, never an intake.
    if (!named_flights_.contains(*session) && !named_late_.contains(*session)) named_intakes_.emplace(id, now);
    sessions_.emplace(id, std::move(*session));
  } else {
    answerers_.emplace(id, now);
  }
  Actions out;
  pump(now, out);
  return out;
}

void PathPairing::named_text(ConnectionId id, const std::string& session, std::string text, Clock::time_point now,
                             Actions& out) {
  named_intakes_.erase(id);
  auto flight = named_flights_.find(session);
  if (flight == named_flights_.end() || flight->second.intake == id) {
    auto late = named_late_.find(session);
    if (flight == named_flights_.end() && late != named_late_.end() && now < late->second) {
      named_late_.erase(late);
      out.push_back(close_action(id, CloseCode::policy_violation, "answer came too late", true));
    } else {
      out.push_back(close_action(id, CloseCode::policy_violation, "no offer in flight on this path", true));
    }
    return;
  }
  if (flight->second.offerer) {
    out.push_back(send_action(*flight->second.offerer, std::move(text)));
    out.back().paired_after = now - flight->second.started;
    out.push_back(close_action(id, CloseCode::normal, "answer delivered", false));
  } else {
    out.push_back(close_action(id, CloseCode::going_away, "the offerer has left", true));
  }
  if (flight->second.intake) {
    out.push_back(close_action(*flight->second.intake, CloseCode::normal, "answer delivered", false));
  }
  named_flights_.erase(flight);
}

Actions PathPairing::answerer_text(ConnectionId id, std::string text, Clock::time_point now) {
  Actions out;
  expire(now, out);
  answerer_seen_ = now;
  if (auto named = sessions_.find(id); named != sessions_.end()) {
    named_text(id, named->second, std::move(text), now, out);
    pump(now, out);
    return out;
  }
  const auto silent = answerers_.find(id);
  const std::optional<Clock::time_point> connected =
      silent == answerers_.end() ? std::nullopt : std::optional(silent->second);
  answerers_.erase(id);
  if (!flight_ && late_until_ && now < *late_until_) {
    // The answer of the handshake that timed out: it has no offerer left.
    late_until_.reset();
    out.push_back(close_action(id, CloseCode::policy_violation, "answer came too late", true));
    pump(now, out);
    return out;
  }
  if (!flight_) {
    out.push_back(close_action(id, CloseCode::policy_violation, "no offer in flight on this path", true));
    pump(now, out);
    return out;
  }
  if (connected && *connected < flight_->started) {
    out.push_back(close_action(id, CloseCode::policy_violation, "not an answer to the offer in flight", true));
    return out;
  }
  if (flight_->offerer) {
    out.push_back(send_action(*flight_->offerer, std::move(text)));
    out.back().paired_after = now - flight_->started;
    out.push_back(close_action(id, CloseCode::normal, "answer delivered", false));
  } else {
    // The offerer left; the answer is consumed all the same.
    out.push_back(close_action(id, CloseCode::going_away, "the offerer has left", true));
  }
  end_flight(now);
  pump(now, out);
  return out;
}

Actions PathPairing::answerer_closed(ConnectionId id, Clock::time_point now, bool refused) {
  answerers_.erase(id);
  answerer_seen_ = now;
  Actions out;
  if (auto named = sessions_.find(id); named != sessions_.end()) {
    named_intakes_.erase(id);
    auto flight = named_flights_.find(named->second);
    // The intake that holds the offer closes once it has read it, and its
    // publishing connection of the same name brings the answer; an intake
    // that says it refused the offer ends the offerer's wait at once.
    if (flight != named_flights_.end() && flight->second.intake == id) {
      if (refused) {
        if (flight->second.offerer) {
          out.push_back(
              close_action(*flight->second.offerer, CloseCode::answerer_refused, "answerer refused the offer", true));
        }
        named_flights_.erase(flight);
      } else {
        flight->second.intake.reset();
      }
    }
    sessions_.erase(named);
  }
  expire(now, out);
  pump(now, out);
  return out;
}

Actions PathPairing::offerer_offer(ConnectionId id, std::string text, Clock::time_point now) {
  Actions out;
  expire(now, out);
  if (!accepts_offers(now)) {
    out.push_back(close_action(id, CloseCode::try_again_later, "no answerer on this path", true));
    return out;
  }
  if (parked_.size() >= limits_.parked_offers) {
    out.push_back(close_action(id, CloseCode::try_again_later, "too many offers waiting on this path", true));
    return out;
  }
  parked_.push_back(Parked{id, std::move(text), now + limits_.parked_timeout});
  pump(now, out);
  return out;
}

Actions PathPairing::offerer_closed(ConnectionId id, Clock::time_point now) {
  std::erase_if(parked_, [id](const Parked& parked) { return parked.offerer == id; });
  if (flight_ && flight_->offerer == id) flight_->offerer.reset();
  for (auto& [name, flight] : named_flights_) {
    if (flight.offerer == id) flight.offerer.reset();
  }
  Actions out;
  expire(now, out);
  pump(now, out);
  return out;
}

Actions PathPairing::tick(Clock::time_point now) {
  Actions out;
  expire(now, out);
  pump(now, out);
  return out;
}

std::optional<Clock::time_point> PathPairing::next_deadline() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (flight_) consider(flight_->deadline);
  for (const auto& [name, flight] : named_flights_) consider(flight.deadline);
  for (const Parked& parked : parked_) consider(parked.deadline);
  if (!flight_ && !parked_.empty()) {
    if (late_until_) {
      consider(*late_until_);  // no connection is handed an offer before it
    } else {
      for (const auto& [id, connected] : answerers_) consider(ready_at(connected));
    }
  }
  if (!next && answerers_.empty() && !flight_) {
    // When the path can be forgotten.
    if (answerer_seen_) consider(*answerer_seen_ + limits_.answerer_window);
    if (late_until_) consider(*late_until_);
  }
  return next;
}

void PathPairing::expire(Clock::time_point now, Actions& out) {
  std::erase_if(named_late_, [now](const auto& late) { return late.second <= now; });
  for (auto it = named_flights_.begin(); it != named_flights_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    if (it->second.offerer) {
      out.push_back(close_action(*it->second.offerer, CloseCode::try_again_later, "no answer in time", true));
    }
    if (it->second.intake) {
      out.push_back(close_action(*it->second.intake, CloseCode::going_away, "no answer in time", false));
    }
    named_late_[it->first] = now + limits_.late_answer_window;
    it = named_flights_.erase(it);
  }
  if (flight_ && flight_->deadline <= now) {
    if (flight_->offerer) {
      out.push_back(close_action(*flight_->offerer, CloseCode::try_again_later, "no answer in time", true));
    }
    end_flight(now);
    late_until_ = now + limits_.late_answer_window;
  }
  while (!parked_.empty() && parked_.front().deadline <= now) {
    out.push_back(close_action(parked_.front().offerer, CloseCode::try_again_later, "no answerer in time", true));
    parked_.pop_front();
  }
  // Parked offers share one time-out, so they expire in arrival order; the
  // loop above sees every expired one.
}

void PathPairing::end_flight(Clock::time_point now) {
  flight_.reset();
  last_flight_end_ = now;
}

void PathPairing::pump(Clock::time_point now, Actions& out) {
  // Named intakes first, each at once, as many as wait (the youngest first,
  // being the furthest from its read time-out).
  while (!parked_.empty() && !named_intakes_.empty()) {
    const ConnectionId intake = named_intakes_.rbegin()->first;
    named_intakes_.erase(intake);
    if (named_flights_.contains(sessions_.at(intake))) continue;  // a second connection of that name: not an intake
    Parked offer = std::move(parked_.front());
    parked_.pop_front();
    out.push_back(send_action(intake, std::move(offer.text)));
    out.back().keep_open = true;
    named_flights_[sessions_.at(intake)] = NamedFlight{intake, offer.offerer, now, now + limits_.flight_timeout};
  }
  if (flight_ || parked_.empty()) return;
  if (late_until_) {
    if (now < *late_until_) return;
    late_until_.reset();
  }
  // The youngest ready connection: highest id among those whose silence has
  // matured (ids grow with connection order).
  std::optional<ConnectionId> chosen;
  for (const auto& [id, connected] : answerers_) {
    if (ready_at(connected) <= now) chosen = id;
  }
  if (!chosen) return;
  Parked offer = std::move(parked_.front());
  parked_.pop_front();
  answerers_.erase(*chosen);
  out.push_back(send_action(*chosen, std::move(offer.text)));
  flight_ = Flight{offer.offerer, now, now + limits_.flight_timeout};
}

}  // namespace relay
