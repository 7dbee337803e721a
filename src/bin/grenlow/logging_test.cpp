// The log filter directives.
#include "logging.hpp"

#include <gtest/gtest.h>

namespace grenlow {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* text;
  level_enum tool;
  level_enum stack;
};

TEST(LogFilter, DirectivesGiveEachTargetItsLevel) {
  const FilterCase cases[] = {
      {"", level_enum::err, level_enum::err},
      {"info", level_enum::info, level_enum::info},
      {"INFO", level_enum::info, level_enum::info},
      {"osprel=info", level_enum::info, level_enum::err},
      {"osprel=info,rtc=debug", level_enum::info, level_enum::debug},
      {"warn, rtc=trace", level_enum::warn, level_enum::trace},
      {"rtc=debug,info", level_enum::info, level_enum::debug},
      {"off", level_enum::off, level_enum::off},
      {"verbose", level_enum::err, level_enum::err},
      {"osprel=loud,,=info", level_enum::err, level_enum::err},
      {"osprel=info,osprel=warn", level_enum::warn, level_enum::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = parse_log_filter(c.text);
    EXPECT_EQ(filter.level_for(kToolTarget), c.tool);
    EXPECT_EQ(filter.level_for(kStackTarget), c.stack);
  }
}

}  // namespace
}  // namespace grenlow
