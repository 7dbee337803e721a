// Fuzzes the relay's pairing rule: any bytes as a run of events on one path
// (answerers with or without a name connecting, speaking and leaving,
// offerers offering and leaving, the clock moving), checking that every
// action the pairing gives names a connection that is still open and that
// an offerer is sent at most one text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pairing.hpp"

namespace {

using relay::Action;
using relay::Actions;
using relay::Clock;
using relay::ConnectionId;

struct Run {
  relay::PathPairing path{[] {
    relay::PairingLimits limits;
    limits.parked_offers = 3;
    limits.settle = std::chrono::milliseconds(50);
    limits.parked_timeout = std::chrono::milliseconds(900);
    limits.flight_timeout = std::chrono::milliseconds(700);
    limits.answerer_window = std::chrono::milliseconds(300);
    limits.late_answer_window = std::chrono::milliseconds(400);
    return limits;
  }()};
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  ConnectionId next = 0;
  std::set<ConnectionId> answerers, offerers;
  std::set<ConnectionId> offered, answered;

  void check(const Actions& actions) {
    for (const Action& action : actions) {
      const bool open = answerers.contains(action.connection) || offerers.contains(action.connection);
      if (!open) __builtin_trap();
      if (action.kind == Action::Kind::send && offerers.contains(action.connection)) {
        if (!offered.contains(action.connection) || !answered.insert(action.connection).second) __builtin_trap();
      }
    }
  }

  [[nodiscard]] std::optional<ConnectionId> pick(const std::set<ConnectionId>& from, std::uint8_t byte) const {
    if (from.empty()) return std::nullopt;
    auto it = from.begin();
    std::advance(it, byte % from.size());
    return *it;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  static const std::string kNames[] = {"aa", "bb", "cc"};
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 8;
    const std::uint8_t arg = data[i + 1];
    switch (op) {
      case 0: {
        const ConnectionId id = ++run.next;
        run.answerers.insert(id);
        std::optional<std::string> name;
        if (arg % 4 != 3) name = kNames[arg % 4 == 0 ? 0 : (arg % 4 == 1 ? 1 : 2)];
        if (arg & 0x80) name.reset();
        run.check(run.path.answerer_connected(id, run.now, name));
        break;
      }
      case 1:
        if (auto id = run.pick(run.answerers, arg)) run.check(run.path.answerer_text(*id, "answer", run.now));
        break;
      case 2:
        if (auto id = run.pick(run.answerers, arg)) {
          run.answerers.erase(*id);
          run.check(run.path.answerer_closed(*id, run.now, (arg & 0x40) != 0));
        }
        break;
      case 3: {
        const ConnectionId id = ++run.next;
        run.offerers.insert(id);
        run.offered.insert(id);
        run.check(run.path.offerer_offer(id, "offer", run.now));
        break;
      }
      case 4:
        if (auto id = run.pick(run.offerers, arg)) {
          run.offerers.erase(*id);
          run.check(run.path.offerer_closed(*id, run.now));
        }
        break;
      default:
        run.now += std::chrono::milliseconds(arg * 4);
        run.check(run.path.tick(run.now));
        (void)run.path.next_deadline();
        (void)run.path.idle(run.now);
        break;
    }
  }
  return 0;
}
