// The [Pool] table and the sessions' configuration text.
#include "pool_config.hpp"

#include <gtest/gtest.h>

namespace grenlow_pool {
namespace {

constexpr std::string_view kSession = "Type = \"UDP\"\nWebRTCMode = \"Accept\"\n[[ICEServers]]\nURLs = []\n";

TEST(PoolConfig, DefaultsAndTheKeysASessionNeedsGoFirst) {
  const auto config = parse_pool_config(kSession);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->waiting, 4U);
  EXPECT_EQ(config->sessions, 16U);
  EXPECT_EQ(config->session_text, "OfferWaitSeconds = 0\nPublishSessionId = true\n" + std::string(kSession));
}

TEST(PoolConfig, TheFilesOwnChoicesAreKept) {
  const std::string text = "\xEF\xBB\xBFOfferWaitSeconds = 600\nPublishSessionId = false\n" + std::string(kSession) +
                           "[Pool]\nWaiting = 2\nMaxSessions = 3\n";
  const auto config = parse_pool_config(text);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->waiting, 2U);
  EXPECT_EQ(config->sessions, 3U);
  EXPECT_EQ(config->session_text, text.substr(3)) << "nothing added, the byte order mark dropped";
}

TEST(PoolConfig, MaxSessionsDefaultsToAtLeastWaiting) {
  const auto config = parse_pool_config(std::string(kSession) + "[Pool]\nWaiting = 20\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->sessions, 20U);
}

TEST(PoolConfig, Refusals) {
  struct Case {
    const char* pool;
    const char* expected;
  };
  const Case cases[] = {
      {"[Pool]\nWaiting = 0\n", "[Pool] Waiting must be an integer from 1 to 4096"},
      {"[Pool]\nWaiting = \"4\"\n", "[Pool] Waiting must be an integer from 1 to 4096"},
      {"[Pool]\nMaxSessions = 5000\n", "[Pool] MaxSessions must be an integer from 1 to 4096"},
      {"[Pool]\nWaiting = 5\nMaxSessions = 4\n", "[Pool] MaxSessions must be at least Waiting"},
      {"[Pool]\nWaitng = 5\n", "[Pool] has no key Waitng (Waiting, MaxSessions)"},
      {"Pool = 3\n", "Pool must be a table ([Pool])"},
      {"[Pool\n", "TOML parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    const auto config =
        parse_pool_config(std::string(c.pool == std::string_view("Pool = 3\n") ? "" : kSession) + c.pool);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().text().starts_with(c.expected)) << config.error().text();
  }
}

}  // namespace
}  // namespace grenlow_pool
