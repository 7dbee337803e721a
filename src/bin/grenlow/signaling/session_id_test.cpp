// The run's session identifier and the supervisor's status lines.
#include "signaling/session_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "signaling/intake_status.hpp"

namespace grenlow {
namespace {

// Checks the identifier's form and freshness, when a configuration receives one, and the step
// lines written to the descriptor named in the environment. The descriptor tests share a fixture
// that owns a pipe: a test names the write end, reports steps, then reads the other end back.
TEST(SessionId, ThirtyTwoLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = make_session_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(SessionId, NamedOnlyWhenAskedFor) {
  osprel::ConnectionConfig config;
  // A stale value shows that the identifier is removed, not merely left unset.
  config.SessionId = "left over";
  ASSERT_TRUE(name_session(config));
  EXPECT_FALSE(config.SessionId) << "absent PublishSessionId: no identifier";
  config.PublishSessionId = false;
  ASSERT_TRUE(name_session(config));
  EXPECT_FALSE(config.SessionId);
  config.PublishSessionId = true;
  ASSERT_TRUE(name_session(config));
  ASSERT_TRUE(config.SessionId);
  EXPECT_EQ(config.SessionId->size(), 32U);
}

// GRENLOW_STATUS_FD is read at each report; set and unset here while no
// other thread runs.
class StatusFd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(ends_.data(), O_CLOEXEC), 0); }
  // Runs even when SetUp fails; the descriptors are then still -1 and closing them does nothing.
  void TearDown() override {
    unsetenv(kStatusFdVariable);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    for (const int fd : ends_) ::close(fd);
  }
  static void set(const std::string& value) {
    setenv(kStatusFdVariable, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
  }
  std::string drained() {
    std::array<char, 256> buffer{};
    (void)::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    // The read end was made non-blocking, so an empty pipe gives -1 and an empty string instead of
    // hanging the test.
    const ssize_t got = ::read(ends_[0], buffer.data(), buffer.size());
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
  }

  std::array<int, 2> ends_{-1, -1};
};

TEST_F(StatusFd, StepsAreLinesOnTheNamedDescriptor) {
  set(std::to_string(ends_[1]));
  ASSERT_EQ(status_descriptor(), ends_[1]);
  report_intake_step(IntakeStep::Waiting);
  report_intake_step(IntakeStep::Offer);
  EXPECT_EQ(drained(), "waiting\noffer\n");
}

TEST_F(StatusFd, NothingWithoutAUsableDescriptor) {
  // 1 and 2 are well-formed numbers yet refused, so standard output and standard error never
  // receive step lines; "3x" and " 3" show that the whole value must be a number.
  for (const std::string value : {"", "2", "1", "-4", "3x", " 3", "99999"}) {
    SCOPED_TRACE(value);
    set(value);
    EXPECT_FALSE(status_descriptor());
    report_intake_step(IntakeStep::Offer);  // must neither fail nor write anywhere
  }
  unsetenv(kStatusFdVariable);  // NOLINT(concurrency-mt-unsafe): no other thread runs
  EXPECT_FALSE(status_descriptor());
  EXPECT_EQ(drained(), "");
}

}  // namespace
}  // namespace grenlow
