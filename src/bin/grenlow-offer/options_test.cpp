// grenlow-offer's command line: values land in their options, mistakes are
// refused with a text naming the option.
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grenlow_offer {
namespace {

TEST(ParseOptions, TakesEveryOption) {
  const std::vector<std::string_view> args{"--listen", "127.0.0.1:5000", "--send-to",  "127.0.0.1:6000", "--echo",
                                           "--answer", "--ice-listen",   "10.0.0.1:0", "--stun",         "stun:a:3478",
                                           "--turn",   "turn:b:3478",    "--turn",     "turns:c",        "--username",
                                           "u",        "--credential",   "p",          "--timeout",      "7",
                                           "--log",    "debug"};
  auto options = parse_options(args);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->listen, "127.0.0.1:5000");
  EXPECT_EQ(options->send_to, "127.0.0.1:6000");
  EXPECT_TRUE(options->echo);
  EXPECT_TRUE(options->answer);
  EXPECT_EQ(options->ice_listen, "10.0.0.1:0");
  EXPECT_EQ(options->stun, std::vector<std::string>{"stun:a:3478"});
  EXPECT_EQ(options->turn, (std::vector<std::string>{"turn:b:3478", "turns:c"}));
  EXPECT_EQ(options->username, "u");
  EXPECT_EQ(options->credential, "p");
  EXPECT_EQ(options->timeout, std::chrono::seconds(7));
  EXPECT_EQ(options->log_level, "debug");
  EXPECT_FALSE(options->help);
}

TEST(ParseOptions, TakesTheRelayAndPerFlowOptions) {
  auto options = parse_options({"--relay", "wss://relay.example/game?token=t", "--psk-file", "/run/psk", "--tolerance",
                                "5", "--per-flow", "--max-flows", "4", "--flow-idle", "9"});
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->relay, "wss://relay.example/game?token=t");
  EXPECT_EQ(options->psk_file, "/run/psk");
  EXPECT_EQ(options->tolerance_seconds, 5U);
  EXPECT_TRUE(options->per_flow);
  EXPECT_EQ(options->max_flows, 4U);
  EXPECT_EQ(options->flow_idle, std::chrono::seconds(9));
  auto defaults = parse_options({"--relay", "ws://127.0.0.1/p"});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->per_flow);
  EXPECT_FALSE(defaults->psk_file);
  EXPECT_EQ(defaults->max_flows, 16U);
  EXPECT_EQ(defaults->tolerance_seconds, 30U);
}

TEST(ParseOptions, RefusesMistakesNamingTheOption) {
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus (see --help)"},
      {{"--listen"}, "--listen needs a value"},
      {{"--timeout", "0"}, "--timeout needs a number of seconds from 1 to 86400"},
      {{"--timeout", "86401"}, "--timeout needs a number of seconds from 1 to 86400"},
      {{"--timeout", "5s"}, "--timeout needs a number of seconds from 1 to 86400"},
      {{"--timeout", ""}, "--timeout needs a number of seconds from 1 to 86400"},
      {{"--log", "loud"}, "--log needs one of trace, debug, info, warn, error, off"},
      {{"--per-flow"}, "--per-flow needs --relay"},
      {{"--relay", "ws://r/p", "--answer"}, "--relay makes the offer: not with --answer or --echo"},
      {{"--relay", "ws://r/p", "--max-flows", "0"}, "--max-flows needs a number from 1 to 1024"},
      {{"--relay", "ws://r/p", "--max-flows", "1025"}, "--max-flows needs a number from 1 to 1024"},
      {{"--relay", "ws://r/p", "--flow-idle", "0"}, "--flow-idle needs a number of seconds from 1 to 86400"},
      {{"--relay"}, "--relay needs a value"},
      // The key itself is never an option.
      {{"--relay", "ws://r/p", "--psk", "secret"}, "unknown option --psk (see --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto options = parse_options(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text(), c.error);
  }
}

TEST(ParseOptions, DefaultsAndHelp) {
  auto options = parse_options({"-h"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->help);
  EXPECT_EQ(options->listen, "127.0.0.1:0");
  EXPECT_EQ(options->ice_listen, "0.0.0.0:0");
  EXPECT_EQ(options->timeout, std::chrono::seconds(60));
  EXPECT_NE(usage().find("--send-to HOST:PORT"), std::string_view::npos);
}

}  // namespace
}  // namespace grenlow_offer
