// The pairing rule of one relay path, as a state machine without sockets:
// events in (connections, texts, closes, the clock), actions out (texts to
// send, connections to close).
//
// The rule. An answerer (grenlow) opens two connections per session on the
// same path: its intake, which only waits for the offer, and later its
// publishing connection, which only sends the answer. Their handshakes look
// alike, so the relay tells them apart by what happens around them:
// - At most one handshake is in flight per path: an offer handed to an
//   intake and not yet answered.
// - An offer goes only to an answerer connection that has stayed silent for
//   the settle time while nothing was in flight (counted from its connection
//   or from the end of the last handshake, whichever is later). A publishing
//   connection sends its answer at once, so it never qualifies; of the ready
//   connections the youngest gets the offer, being the furthest from its own
//   read time-out.
// - While an offer is in flight, the first text from any answerer connection
//   on the path is the answer: it goes to that offer's offerer, whose
//   connection is then closed normally, and the handshake is over.
// - Offers that find no ready connection wait, parked in arrival order, up
//   to a limit per path and a time-out each. A handshake in flight has a
//   time-out too. An offerer that leaves while its offer is in flight does
//   not end the handshake: the answer still comes and is consumed, so that
//   its connection is not mistaken for an intake.
// - A text from an answerer while nothing is in flight, a second text from
//   an offerer and a full park are refusals: a close code and a reason.
// - Only an answerer connection that came after the offer was handed out
//   can answer it (grenlow opens its publishing connection after reading
//   the offer); an older one that speaks is refused.
// - A handshake that timed out may still get its answer. Until it comes, or
//   for the late-answer time, no new handshake starts on the path, so that
//   the late answer cannot reach the next offerer: it is dropped.
// - Offers are taken only while an answerer is connected, a handshake is in
//   flight, or an answerer was seen within the answerer window; others are
//   refused at once.
//
// Named connections. A grenlow that names its session (the same identifier
// on its intake and on its publishing connection) needs no guessing: an
// offer goes at once to a waiting named intake (no settle time), as many
// named handshakes run in parallel as intakes wait, and the answer from a
// connection of the same name goes to that handshake's offerer only. A
// connection that comes with the name of a handshake in flight is its
// publishing connection. When the intake that holds an offer closes before
// the answer came, the answerer has refused the offer: its offerer is told
// so at once. A named handshake that times out drops its late answer. The
// rule above stays for connections without a name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relay {

using Clock = std::chrono::steady_clock;
using ConnectionId = std::uint64_t;

// RFC 6455 §7.4 close codes the relay uses.
enum class CloseCode : std::uint16_t {
  normal = 1000,
  going_away = 1001,
  policy_violation = 1008,
  too_big = 1009,
  try_again_later = 1013,
  answerer_refused = 4001,  // private use (RFC 6455 §7.4.2): the named intake closed without an answer
};

struct PairingLimits {
  std::size_t parked_offers = 8;
  Clock::duration settle = std::chrono::milliseconds(250);
  Clock::duration parked_timeout = std::chrono::seconds(30);
  Clock::duration flight_timeout = std::chrono::seconds(30);
  Clock::duration answerer_window = std::chrono::seconds(10);
  Clock::duration late_answer_window = std::chrono::seconds(10);
};

struct Action {
  enum class Kind {
    send,   // send text on connection, then close it normally (or keep it open)
    close,  // close connection with code and reason
  };
  Kind kind = Kind::close;
  ConnectionId connection = 0;
  std::string text;        // the text to send (send only)
  bool keep_open = false;  // send only: a named intake stays open until its handshake ends
  CloseCode code = CloseCode::normal;
  std::string reason;        // close reason (at most 123 bytes on the wire)
  bool rule_broken = false;  // a refusal worth a log line
  // An answer delivered: how long since its offer was handed to the intake.
  std::optional<Clock::duration> paired_after;
};

using Actions = std::vector<Action>;

class PathPairing {
 public:
  explicit PathPairing(PairingLimits limits) : limits_(limits) {}

  // session: the connection's name (Grenlow-Session), when it has one.
  [[nodiscard]] Actions answerer_connected(ConnectionId id, Clock::time_point now,
                                           std::optional<std::string> session = std::nullopt);
  [[nodiscard]] Actions answerer_text(ConnectionId id, std::string text, Clock::time_point now);
  // `refused`: the connection closed saying it refused the offer it read.
  [[nodiscard]] Actions answerer_closed(ConnectionId id, Clock::time_point now, bool refused = false);
  [[nodiscard]] Actions offerer_offer(ConnectionId id, std::string text, Clock::time_point now);
  [[nodiscard]] Actions offerer_closed(ConnectionId id, Clock::time_point now);
  // The clock: silences that mature, time-outs that expire.
  [[nodiscard]] Actions tick(Clock::time_point now);

  // When tick next has something to do; none when nothing waits on time.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  // Nothing connected, parked, in flight or remembered: the path can be forgotten.
  [[nodiscard]] bool idle(Clock::time_point now) const noexcept;
  // An answerer is there, or was within the answerer window.
  [[nodiscard]] bool accepts_offers(Clock::time_point now) const noexcept;
  [[nodiscard]] std::size_t parked() const noexcept { return parked_.size(); }
  // Answerer connections that wait for an offer (intakes, named or not).
  [[nodiscard]] std::size_t waiting_answerers() const noexcept { return answerers_.size() + named_intakes_.size(); }
  [[nodiscard]] bool in_flight() const noexcept { return flight_.has_value(); }
  [[nodiscard]] std::size_t named_in_flight() const noexcept { return named_flights_.size(); }

 private:
  struct Parked {
    ConnectionId offerer;
    std::string text;
    Clock::time_point deadline;
  };
  struct Flight {
    std::optional<ConnectionId> offerer;  // none once it has left
    Clock::time_point started;
    Clock::time_point deadline;
  };

  struct NamedFlight {
    std::optional<ConnectionId> intake;   // none once it has closed (it does after reading)
    std::optional<ConnectionId> offerer;  // none once it has left
    Clock::time_point started;
    Clock::time_point deadline;
  };

  [[nodiscard]] Clock::time_point ready_at(Clock::time_point connected) const;
  void named_text(ConnectionId id, const std::string& session, std::string text, Clock::time_point now, Actions& out);
  void pump(Clock::time_point now, Actions& out);
  void expire(Clock::time_point now, Actions& out);
  void end_flight(Clock::time_point now);

  PairingLimits limits_;
  std::map<ConnectionId, Clock::time_point> answerers_;  // silent connections, by id: when they came
  std::deque<Parked> parked_;
  std::optional<Flight> flight_;
  std::optional<Clock::time_point> last_flight_end_;
  std::optional<Clock::time_point> answerer_seen_;
  std::optional<Clock::time_point> late_until_;              // a timed-out handshake's answer may still come
  std::map<ConnectionId, std::string> sessions_;             // named answerer connections: their name
  std::map<ConnectionId, Clock::time_point> named_intakes_;  // named, waiting for an offer: when they came
  std::map<std::string, NamedFlight> named_flights_;         // by name
  std::map<std::string, Clock::time_point> named_late_;      // timed-out names: until when their answer is dropped
};

}  // namespace relay
