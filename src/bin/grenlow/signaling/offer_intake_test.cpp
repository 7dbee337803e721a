// The choice of signaling path, made alike for the offer and the answer.
#include "signaling/offer_intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/captured_log.hpp"

namespace grenlow {
namespace {

osprel::ConnectionConfig config_with(std::optional<bool> publish, std::optional<std::string> type) {
  osprel::ConnectionConfig config;
  config.Publish = publish;
  config.PublishType = std::move(type);
  return config;
}

TEST(SignalingPath, WebSocketOnlyForPublishTrueAndExactlyWs) {
  const struct {
    std::optional<bool> publish;
    std::optional<std::string> type;
    SignalingPath path;
  } cases[] = {
      {true, "ws", SignalingPath::WebSocket},       {true, "WS", SignalingPath::Unsupported},
      {true, "wss", SignalingPath::Unsupported},    {true, "", SignalingPath::Unsupported},
      {true, std::nullopt, SignalingPath::Console}, {false, "ws", SignalingPath::Console},
      {std::nullopt, "ws", SignalingPath::Console}, {std::nullopt, std::nullopt, SignalingPath::Console},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.publish) + " " + testing::PrintToString(c.type));
    EXPECT_EQ(signaling_path(config_with(c.publish, c.type)), c.path);
  }
}

TEST(ObtainOfferText, UnsupportedPublishTypeIsLoggedAndGivesNoText) {
  const test::CapturedLog log;
  auto text = obtain_offer_text(config_with(true, "WS"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "");
  EXPECT_THAT(log.records(), testing::ElementsAre("error Unsupported PublishType: WS"));
}

}  // namespace
}  // namespace grenlow
