// The description line grenlow-offer reads: the base64 text form or plain
// JSON; only offers and answers.
#include "session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/encoding.hpp"

namespace grenlow_offer {
namespace {

TEST(ReadDescriptionLine, ReadsTheTextFormAndPlainJson) {
  const std::string json = R"({"type":"answer","sdp":"v=0\r\n"})";
  const std::string lines[] = {osprel::base64_encode(json), osprel::base64_encode(json) + "\r\n", json, json + " \n"};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto description = read_description_line(line);
    ASSERT_TRUE(description) << description.error().text();
    EXPECT_EQ(description->type, rtc::RTCSdpType::Answer);
    EXPECT_EQ(description->sdp, "v=0\r\n");
  }
}

TEST(ReadDescriptionLine, RefusesWhatIsNotAnOfferOrAnAnswer) {
  const struct {
    std::string line;
    std::string error_start;
  } cases[] = {
      {"not base64!", "the description text is not base64 of UTF-8"},
      {osprel::base64_encode("\xff"), "the description text is not base64 of UTF-8"},
      {osprel::base64_encode("[1]"), "the description is not valid JSON"},
      {R"({"type":"offer"})", "the description is not valid JSON"},
      {R"({"type":"rollback","sdp":""})", "unexpected description type \"rollback\""},
      {R"({"type":"Offer","sdp":""})", "unexpected description type \"Offer\""},
      {"", "the description is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto description = read_description_line(c.line);
    ASSERT_FALSE(description);
    EXPECT_EQ(description.error().text().rfind(c.error_start, 0), 0U) << description.error().text();
  }
}

}  // namespace
}  // namespace grenlow_offer
