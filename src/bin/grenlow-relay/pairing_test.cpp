// The pairing rule, event by event, without sockets.
#include "pairing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 250ms;

PairingLimits limits(std::size_t parked = 3) {
  PairingLimits l;
  l.parked_offers = parked;
  l.settle = kSettle;
  l.parked_timeout = 10s;
  l.flight_timeout = 5s;
  l.answerer_window = 10s;
  l.late_answer_window = 1s;
  return l;
}

bool has_send(const Actions& actions, ConnectionId to, const std::string& text) {
  for (const Action& a : actions) {
    if (a.kind == Action::Kind::send && a.connection == to && a.text == text) return true;
  }
  return false;
}

std::optional<Action> close_of(const Actions& actions, ConnectionId id) {
  for (const Action& a : actions) {
    if (a.kind == Action::Kind::close && a.connection == id) return a;
  }
  return std::nullopt;
}

class Pairing : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  PathPairing path{limits()};
};

TEST_F(Pairing, AFreshConnectionGetsNoOfferUntilItHasStayedSilent) {
  EXPECT_TRUE(path.answerer_connected(1, t0).empty());
  EXPECT_TRUE(path.offerer_offer(100, "offer", t0 + 100ms).empty());
  EXPECT_EQ(path.next_deadline(), t0 + kSettle);
  EXPECT_TRUE(path.tick(t0 + kSettle - 1ms).empty());
  const Actions handed = path.tick(t0 + kSettle);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(has_send(handed, 1, "offer"));
  EXPECT_TRUE(path.in_flight());
}

TEST_F(Pairing, IntakeGetsTheOfferAndThePublishingConnectionsTextIsTheAnswer) {
  (void)path.answerer_connected(1, t0);  // intake of grenlow A
  (void)path.answerer_connected(2, t0);  // intake of grenlow B
  const Actions handed = path.offerer_offer(100, "offer", t0 + 1s);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(has_send(handed, 2, "offer")) << "the youngest ready connection";
  // B's publishing connection comes in while the offer is in flight.
  EXPECT_TRUE(path.answerer_connected(3, t0 + 2s).empty()) << "never handed an offer while one is in flight";
  const Actions answered = path.answerer_text(3, "answer", t0 + 2s + 10ms);
  EXPECT_TRUE(has_send(answered, 100, "answer"));
  EXPECT_EQ(answered.front().paired_after, 1s + 10ms) << "for the pairing's log line";
  ASSERT_TRUE(close_of(answered, 3));
  EXPECT_EQ(close_of(answered, 3)->code, CloseCode::normal);
  EXPECT_FALSE(path.in_flight());
}

TEST_F(Pairing, OneHandshakeInFlightTheNextOfferWaitsForTheAnswer) {
  (void)path.answerer_connected(1, t0);
  (void)path.answerer_connected(2, t0);
  EXPECT_TRUE(has_send(path.offerer_offer(100, "first", t0 + 1s), 2, "first"));
  EXPECT_TRUE(path.offerer_offer(101, "second", t0 + 1s).empty()) << "connection 1 is ready but one is in flight";
  EXPECT_EQ(path.parked(), 1u);
  (void)path.answerer_connected(3, t0 + 1100ms);  // the publisher
  const Actions answered = path.answerer_text(3, "answer-1", t0 + 1200ms);
  EXPECT_TRUE(has_send(answered, 100, "answer-1"));
  EXPECT_FALSE(has_send(answered, 1, "second")) << "connection 1 must be silent for the settle time after the flight";
  const Actions handed = path.tick(t0 + 1200ms + kSettle);
  EXPECT_TRUE(has_send(handed, 1, "second"));
  const Actions second = path.answerer_text(4, "answer-2", t0 + 2s);
  EXPECT_TRUE(has_send(second, 101, "answer-2")) << "each answer goes to its own offerer";
}

TEST_F(Pairing, ALatePublisherIsNeverTakenForAnIntake) {
  // Connected while nothing is in flight, it sends at once: no offer reaches it.
  (void)path.answerer_connected(5, t0);
  (void)path.offerer_offer(100, "offer", t0 + 10ms);
  const Actions text = path.answerer_text(5, "stray answer", t0 + 20ms);
  ASSERT_TRUE(close_of(text, 5));
  EXPECT_EQ(close_of(text, 5)->code, CloseCode::policy_violation);
  EXPECT_TRUE(close_of(text, 5)->rule_broken);
  EXPECT_EQ(path.parked(), 1u) << "the offer is kept";
  (void)path.answerer_connected(6, t0 + 1s);
  EXPECT_TRUE(has_send(path.tick(t0 + 1s + kSettle), 6, "offer"));
}

TEST_F(Pairing, ParkedOffersExpireInOrderAndTheParkIsBounded) {
  (void)path.answerer_connected(9, t0 - 1s);  // seen just now: offers are taken
  (void)path.answerer_closed(9, t0);
  EXPECT_TRUE(path.offerer_offer(100, "a", t0).empty());
  EXPECT_TRUE(path.offerer_offer(101, "b", t0 + 1s).empty());
  EXPECT_TRUE(path.offerer_offer(102, "c", t0 + 2s).empty());
  const Actions full = path.offerer_offer(103, "d", t0 + 3s);
  ASSERT_TRUE(close_of(full, 103));
  EXPECT_EQ(close_of(full, 103)->code, CloseCode::try_again_later);
  EXPECT_EQ(path.next_deadline(), t0 + 10s);
  const Actions expired = path.tick(t0 + 11s);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_TRUE(close_of(expired, 100) && close_of(expired, 101));
  EXPECT_EQ(close_of(expired, 100)->reason, "no answerer in time");
  EXPECT_EQ(path.parked(), 1u);
  (void)path.answerer_connected(1, t0 + 11s);
  EXPECT_TRUE(has_send(path.tick(t0 + 11s + kSettle), 1, "c"));
}

TEST_F(Pairing, AHandshakeInFlightTimesOutAndTheNextOfferProceeds) {
  (void)path.answerer_connected(1, t0);
  (void)path.answerer_connected(2, t0);
  EXPECT_TRUE(has_send(path.offerer_offer(100, "a", t0 + 1s), 2, "a"));
  (void)path.offerer_offer(101, "b", t0 + 1s);
  EXPECT_EQ(path.next_deadline(), t0 + 6s);
  const Actions timed_out = path.tick(t0 + 6s);
  ASSERT_TRUE(close_of(timed_out, 100));
  EXPECT_EQ(close_of(timed_out, 100)->reason, "no answer in time");
  EXPECT_FALSE(has_send(timed_out, 1, "b"));
  EXPECT_FALSE(has_send(path.tick(t0 + 6s + kSettle), 1, "b")) << "the late answer may still come";
  EXPECT_EQ(path.next_deadline(), t0 + 7s);
  EXPECT_TRUE(has_send(path.tick(t0 + 7s), 1, "b"));
}

TEST_F(Pairing, AnOffererThatLeavesLosesItsPlaceButItsAnswerIsStillConsumed) {
  (void)path.offerer_offer(100, "parked", t0);
  (void)path.offerer_closed(100, t0 + 1ms);
  EXPECT_EQ(path.parked(), 0u);
  (void)path.answerer_connected(1, t0);
  (void)path.offerer_offer(101, "b", t0 + 1s);
  EXPECT_TRUE(path.in_flight());
  (void)path.offerer_closed(101, t0 + 1100ms);
  EXPECT_TRUE(path.in_flight()) << "grenlow still publishes its answer";
  const Actions late = path.answerer_text(2, "answer", t0 + 1200ms);
  ASSERT_TRUE(close_of(late, 2));
  EXPECT_FALSE(path.in_flight());
  EXPECT_FALSE(path.idle(t0 + 1200ms)) << "remembered for the answerer window";
  EXPECT_TRUE(path.idle(t0 + 1200ms + 10s));
}

TEST_F(Pairing, AClosedIntakeIsNotChosen) {
  (void)path.answerer_connected(1, t0);
  (void)path.answerer_connected(2, t0);
  (void)path.answerer_closed(2, t0 + 500ms);
  EXPECT_TRUE(has_send(path.offerer_offer(100, "x", t0 + 1s), 1, "x"));
}

TEST_F(Pairing, NoDeadlineWhileNothingWaits) {
  (void)path.answerer_connected(1, t0);
  EXPECT_EQ(path.next_deadline(), std::nullopt) << "a silent connection alone needs no clock";
  (void)path.answerer_closed(1, t0 + 1s);
  EXPECT_EQ(path.next_deadline(), t0 + 11s) << "when the path can be forgotten";
  EXPECT_FALSE(path.idle(t0 + 1s));
  EXPECT_TRUE(path.idle(t0 + 11s));
}

TEST_F(Pairing, ALateAnswerIsDroppedAndTheNextOfferWaitsForIt) {
  (void)path.answerer_connected(1, t0);
  (void)path.answerer_connected(2, t0);
  EXPECT_TRUE(has_send(path.offerer_offer(100, "a", t0 + 1s), 2, "a"));
  (void)path.tick(t0 + 6s);  // a's handshake times out
  EXPECT_TRUE(path.offerer_offer(101, "b", t0 + 6s + 100ms).empty()) << "parked while a's answer may come";
  (void)path.answerer_connected(3, t0 + 6s + 200ms);  // a's publishing connection, late
  const Actions late = path.answerer_text(3, "answer-a", t0 + 6s + 300ms);
  EXPECT_FALSE(has_send(late, 101, "answer-a"));
  ASSERT_TRUE(close_of(late, 3));
  EXPECT_EQ(close_of(late, 3)->reason, "answer came too late");
  EXPECT_TRUE(has_send(late, 1, "b")) << "once the late answer came, the next handshake starts";
  (void)path.answerer_connected(4, t0 + 6s + 400ms);
  EXPECT_TRUE(has_send(path.answerer_text(4, "answer-b", t0 + 6s + 500ms), 101, "answer-b"));
}

TEST_F(Pairing, AConnectionOlderThanTheHandshakeCannotAnswerIt) {
  (void)path.answerer_connected(1, t0);
  (void)path.answerer_connected(2, t0 + 10ms);
  EXPECT_TRUE(has_send(path.offerer_offer(100, "a", t0 + 1s), 2, "a"));
  const Actions stale = path.answerer_text(1, "not an answer", t0 + 2s);
  EXPECT_FALSE(has_send(stale, 100, "not an answer"));
  ASSERT_TRUE(close_of(stale, 1));
  EXPECT_EQ(close_of(stale, 1)->reason, "not an answer to the offer in flight");
  EXPECT_TRUE(path.in_flight());
  (void)path.answerer_connected(3, t0 + 2s);
  EXPECT_TRUE(has_send(path.answerer_text(3, "answer", t0 + 2s + 1ms), 100, "answer"));
}

TEST_F(Pairing, OffersNeedAnAnswererNowOrWithinTheWindow) {
  const auto refused = [](const Actions& actions, ConnectionId id) {
    auto close = close_of(actions, id);
    return close && close->reason == "no answerer on this path" && close->code == CloseCode::try_again_later;
  };
  EXPECT_TRUE(refused(path.offerer_offer(100, "a", t0), 100)) << "never an answerer";
  (void)path.answerer_connected(1, t0 + 1s);
  (void)path.answerer_closed(1, t0 + 2s);
  EXPECT_TRUE(path.offerer_offer(101, "b", t0 + 11s).empty()) << "seen 9 s ago: parked";
  EXPECT_TRUE(refused(path.offerer_offer(102, "c", t0 + 12s), 102)) << "seen 10 s ago";
}

TEST_F(Pairing, NamedIntakesTakeOffersAtOnceAndInParallel) {
  const std::string a = "aa", b = "bb";  // the pairing takes any name; the server checks their form
  (void)path.answerer_connected(1, t0, a);
  (void)path.answerer_connected(2, t0, b);
  const Actions first = path.offerer_offer(100, "offer-1", t0 + 1ms);
  ASSERT_TRUE(has_send(first, 2, "offer-1")) << "no settle time: the youngest named intake at once";
  EXPECT_TRUE(first.front().keep_open) << "the intake stays open: its close is the answerer's refusal";
  EXPECT_TRUE(has_send(path.offerer_offer(101, "offer-2", t0 + 2ms), 1, "offer-2")) << "in parallel";
  EXPECT_EQ(path.named_in_flight(), 2u);
  // b's publishing connection answers first; it reaches only offer-1's offerer.
  (void)path.answerer_connected(3, t0 + 1s, b);
  const Actions answered = path.answerer_text(3, "answer-b", t0 + 1s + 1ms);
  EXPECT_TRUE(has_send(answered, 100, "answer-b"));
  EXPECT_FALSE(has_send(answered, 101, "answer-b"));
  ASSERT_TRUE(close_of(answered, 2)) << "b's intake is closed once its answer is delivered";
  EXPECT_EQ(close_of(answered, 2)->code, CloseCode::normal);
  (void)path.answerer_closed(2, t0 + 1s + 2ms);
  (void)path.answerer_connected(4, t0 + 2s, a);
  EXPECT_TRUE(has_send(path.answerer_text(4, "answer-a", t0 + 2s + 1ms), 101, "answer-a"));
  EXPECT_EQ(path.named_in_flight(), 0u);
}

TEST_F(Pairing, ANamedIntakeThatClosesAfterReadingWaitsForItsPublisher) {
  (void)path.answerer_connected(1, t0, std::string("aa"));
  EXPECT_TRUE(has_send(path.offerer_offer(100, "offer", t0 + 1ms), 1, "offer"));
  EXPECT_FALSE(close_of(path.answerer_closed(1, t0 + 10ms), 100));
  EXPECT_EQ(path.named_in_flight(), 1u);
  (void)path.answerer_connected(2, t0 + 500ms, std::string("aa"));
  EXPECT_TRUE(has_send(path.answerer_text(2, "answer", t0 + 501ms), 100, "answer"));
  EXPECT_EQ(path.named_in_flight(), 0u);
}

TEST_F(Pairing, ANamedIntakeThatClosesRefusingRefusesTheOffer) {
  (void)path.answerer_connected(1, t0, std::string("aa"));
  EXPECT_TRUE(has_send(path.offerer_offer(100, "offer", t0 + 1ms), 1, "offer"));
  const Actions closed = path.answerer_closed(1, t0 + 10ms, true);
  ASSERT_TRUE(close_of(closed, 100));
  EXPECT_EQ(close_of(closed, 100)->code, CloseCode::answerer_refused);
  EXPECT_EQ(close_of(closed, 100)->reason, "answerer refused the offer");
  EXPECT_EQ(path.named_in_flight(), 0u);
}

TEST_F(Pairing, NamedAndUnnamedAnswerersDoNotTakeEachOthersAnswers) {
  (void)path.answerer_connected(1, t0);                     // an unnamed intake
  (void)path.answerer_connected(2, t0, std::string("aa"));  // a named one
  EXPECT_TRUE(has_send(path.offerer_offer(100, "named", t0 + 1s), 2, "named")) << "named intakes first";
  EXPECT_TRUE(has_send(path.offerer_offer(101, "unnamed", t0 + 1s), 1, "unnamed")) << "the timing rule for the rest";
  (void)path.answerer_connected(3, t0 + 2s);  // the unnamed publishing connection
  const Actions unnamed = path.answerer_text(3, "answer-unnamed", t0 + 2s + 1ms);
  EXPECT_TRUE(has_send(unnamed, 101, "answer-unnamed"));
  EXPECT_FALSE(has_send(unnamed, 100, "answer-unnamed"));
  (void)path.answerer_connected(4, t0 + 3s, std::string("bb"));  // a name nobody holds an offer for
  EXPECT_EQ(close_of(path.answerer_text(4, "stray", t0 + 3s + 1ms), 4)->reason, "no offer in flight on this path");
  EXPECT_EQ(path.named_in_flight(), 1u);
  // The named handshake times out; its late answer is dropped.
  const Actions timed_out = path.tick(t0 + 6s);
  EXPECT_EQ(close_of(timed_out, 100)->reason, "no answer in time");
  (void)path.answerer_connected(5, t0 + 6s + 1ms, std::string("aa"));
  (void)path.answerer_connected(6, t0 + 6s + 1ms);
  EXPECT_FALSE(has_send(path.offerer_offer(102, "next", t0 + 6s + 1ms), 5, "next"))
      << "the late publishing connection is not an intake";
  EXPECT_EQ(close_of(path.answerer_text(5, "late", t0 + 6s + 2ms), 5)->reason, "answer came too late");
}

}  // namespace
}  // namespace relay
