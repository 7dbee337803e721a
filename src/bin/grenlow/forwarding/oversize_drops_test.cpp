// When the reader tells of dropped long datagrams: the first at once, then
// at most once a second with the count since the previous line.
#include "forwarding/oversize_drops.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace grenlow {
namespace {

using namespace std::chrono_literals;
using Line = OversizeDrops::Line;

struct Step {
  std::chrono::milliseconds at;  // since the start
  std::vector<std::size_t> dropped;
  std::optional<Line> told;
};

TEST(OversizeDrops, TellsTheFirstAtOnceThenAtMostOnceAPeriodWithTheCount) {
  const std::vector<Step> steps{
      {0ms, {}, std::nullopt},                     // nothing dropped, nothing to tell
      {100ms, {3000}, Line{1, 3000}},              // the first drop: at once
      {200ms, {2041, 2042}, std::nullopt},         // within the period: kept
      {1099ms, {}, std::nullopt},                  // still within it
      {1100ms, {}, Line{2, 2042}},                 // a period after the last line
      {1200ms, {}, std::nullopt},                  // no news
      {5000ms, {65507}, Line{1, 65507}},           // long after: at once again
      {5500ms, {4000, 4001, 4002}, std::nullopt},  // kept for the next line
  };
  OversizeDrops drops;
  const auto start = OversizeDrops::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    for (const auto length : step.dropped) {
      drops.record(length);
    }
    EXPECT_EQ(drops.due(start + step.at), step.told);
  }
  EXPECT_EQ(drops.rest(), (Line{3, 4002})) << "what is left is told at the end";
  EXPECT_EQ(drops.rest(), std::nullopt);
}

}  // namespace
}  // namespace grenlow
