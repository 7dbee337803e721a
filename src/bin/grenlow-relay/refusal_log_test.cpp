// Refusal lines: one per reason per interval, with the count left out.
#include "refusal_log.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;

// Passes hand-picked times to the log to check which lines come through and with what count, then
// checks how paths are cut.
TEST(RefusalLog, OneLinePerReasonPerIntervalWithTheCount) {
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  RefusalLog log(10s);
  EXPECT_EQ(log.admit("full", "first", t0), "first");
  EXPECT_EQ(log.admit("full", "second", t0 + 1s), "");
  EXPECT_EQ(log.admit("full", "third", t0 + 2s), "");
  EXPECT_EQ(log.admit("other", "another reason", t0 + 2s), "another reason");
  EXPECT_EQ(log.admit("full", "fourth", t0 + 10s), "fourth (and 2 more refusals for this reason in the 10 s before)");
  // The interval ends at exactly 10 s, so the fourth line passed and reset the count. Nothing was
  // left out since, hence no suffix.
  EXPECT_EQ(log.admit("full", "fifth", t0 + 21s), "fifth");
}

TEST(RefusalLog, PathsAreCut) {
  EXPECT_EQ(shown_path("/short"), "/short");
  const std::string long_path = "/" + std::string(15000, 'x');
  const std::string shown = shown_path(long_path);
  EXPECT_EQ(shown, long_path.substr(0, kShownPathBytes) + "... (15001 bytes)");
}

}  // namespace
}  // namespace relay
