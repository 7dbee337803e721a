// The connection state machine: sequences of ICE, association, timer and
// close inputs, with the state and the timer expected after each.
#include "pc/connection_state.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace rtc::pc {
namespace {

using S = RTCPeerConnectionState;
using T = ConnectionState::Timer;
using I = ice::IceState;
using A = AssociationState;
struct Close {};
using Input = std::variant<I, A, T, Close>;

struct Step {
  Input input;
  S state;
  T timer;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

class ConnectionStateTest : public testing::TestWithParam<Sequence> {};

TEST_P(ConnectionStateTest, FollowsTheInputs) {
  ConnectionState machine;
  EXPECT_EQ(machine.state(), S::New);
  EXPECT_EQ(machine.timer(), T::None);
  int index = 0;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    const S before = machine.state();
    bool changed = false;
    if (const auto* ice = std::get_if<I>(&step.input)) {
      changed = machine.on_ice(*ice);
    } else if (const auto* association = std::get_if<A>(&step.input)) {
      changed = machine.on_association(*association);
    } else if (const auto* timer = std::get_if<T>(&step.input)) {
      changed = machine.on_timer(*timer);
    } else {
      changed = machine.on_close();
    }
    EXPECT_EQ(machine.state(), step.state) << state_name(machine.state());
    EXPECT_EQ(changed, before != step.state);
    EXPECT_EQ(machine.timer(), step.timer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ConnectionStateTest,
    testing::Values(Sequence{"Establishes",
                             {{I::Checking, S::Connecting, T::Connecting},
                              {A::Connecting, S::Connecting, T::Connecting},
                              {I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {I::Connected, S::Connected, T::None}}},
                    Sequence{"AssociationUpBeforeIceReportsAgain",
                             {{I::Connected, S::Connecting, T::Connecting}, {A::Connected, S::Connected, T::None}}},
                    Sequence{"VanishedPeerDisconnectsThenFails",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {I::Disconnected, S::Disconnected, T::Disconnected},
                              {T::Connecting, S::Disconnected, T::Disconnected},
                              {T::Disconnected, S::Failed, T::None},
                              {I::Connected, S::Failed, T::None},
                              {A::Connected, S::Failed, T::None}}},
                    Sequence{"ReturningPeerReconnects",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {I::Disconnected, S::Disconnected, T::Disconnected},
                              {I::Connected, S::Connected, T::None},
                              {T::Disconnected, S::Connected, T::None}}},
                    Sequence{"ConsentExpires",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {I::Disconnected, S::Disconnected, T::Disconnected},
                              {I::Failed, S::Failed, T::None},
                              {I::Connected, S::Failed, T::None}}},
                    Sequence{"ChecksFail",
                             {{I::Checking, S::Connecting, T::Connecting}, {I::Failed, S::Failed, T::None}}},
                    Sequence{"NothingAnswersInTime",
                             {{I::Checking, S::Connecting, T::Connecting},
                              {T::Disconnected, S::Connecting, T::Connecting},
                              {T::Connecting, S::Failed, T::None}}},
                    Sequence{"ImpostorCertificate",
                             {{I::Checking, S::Connecting, T::Connecting},
                              {I::Connected, S::Connecting, T::Connecting},
                              {A::Connecting, S::Connecting, T::Connecting},
                              {A::Failed, S::Failed, T::None}}},
                    Sequence{"PeerClosesTheAssociation",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {A::Closed, S::Closed, T::None},
                              {I::Failed, S::Closed, T::None},
                              {Close{}, S::Closed, T::None}}},
                    Sequence{"ConsentLostBeforeTheAssociationIsUp",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {I::Disconnected, S::Disconnected, T::Disconnected},
                              {I::Failed, S::Failed, T::None}}},
                    Sequence{"CloseIsFinal",
                             {{I::Checking, S::Connecting, T::Connecting},
                              {Close{}, S::Closed, T::None},
                              {I::Connected, S::Closed, T::None},
                              {A::Connected, S::Closed, T::None},
                              {A::Failed, S::Closed, T::None},
                              {T::Connecting, S::Closed, T::None},
                              {Close{}, S::Closed, T::None}}},
                    Sequence{"CloseBeforeAnything", {{Close{}, S::Closed, T::None}}},
                    Sequence{"CheckingLaterIsIgnored",
                             {{I::Connected, S::Connecting, T::Connecting},
                              {A::Connected, S::Connected, T::None},
                              {I::Checking, S::Connected, T::None}}}),
    [](const testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST(ConnectionStateNames, AreTheW3cTexts) {
  const std::pair<S, const char*> names[] = {{S::Unspecified, "Unspecified"},
                                             {S::New, "new"},
                                             {S::Connecting, "connecting"},
                                             {S::Connected, "connected"},
                                             {S::Disconnected, "disconnected"},
                                             {S::Failed, "failed"},
                                             {S::Closed, "closed"}};
  for (const auto& [state, name] : names) {
    EXPECT_STREQ(state_name(state), name);
  }
}

}  // namespace
}  // namespace rtc::pc
