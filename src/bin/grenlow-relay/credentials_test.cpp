// The answerers' Authorization and the offerers' token against digests.
#include "credentials.hpp"

#include <gtest/gtest.h>

#include "lib/encoding.hpp"

namespace relay {
namespace {

std::vector<AnswererCredential> answerers() {
  return {AnswererCredential{std::string("grenlow"), sha256("s3cret")},
          AnswererCredential{std::nullopt, sha256("bearer-token")}};
}

std::string basic(std::string_view user_colon_password) {
  return "Basic " + osprel::base64_encode(user_colon_password);
}

TEST(Credentials, Sha256OfAKnownText) {
  EXPECT_EQ(osprel::hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Credentials, AuthorizationTable) {
  struct Case {
    std::optional<std::string> header;
    AuthorizationCheck expected;
  };
  const Case cases[] = {
      {std::nullopt, AuthorizationCheck::absent},
      {basic("grenlow:s3cret"), AuthorizationCheck::accepted},
      {"basic " + osprel::base64_encode("grenlow:s3cret"), AuthorizationCheck::accepted},
      {"Bearer bearer-token", AuthorizationCheck::accepted},
      {"BEARER bearer-token", AuthorizationCheck::accepted},
      {basic("grenlow:wrong"), AuthorizationCheck::refused},
      {basic("other:s3cret"), AuthorizationCheck::refused},
      {basic("grenlow"), AuthorizationCheck::refused},
      {basic("grenlow:s3cret:"), AuthorizationCheck::refused},
      {"Basic not base64!", AuthorizationCheck::refused},
      {"Bearer wrong", AuthorizationCheck::refused},
      {"Bearer s3cret", AuthorizationCheck::refused},  // a password is no token
      {"Bearer " + std::string("grenlow:s3cret"), AuthorizationCheck::refused},
      {basic(":bearer-token"), AuthorizationCheck::refused},  // a token is no password
      {"Digest x", AuthorizationCheck::refused},
      {"", AuthorizationCheck::refused},
      {"Bearer", AuthorizationCheck::refused},
  };
  for (const Case& c : cases) {
    const auto got =
        check_authorization(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, answerers());
    EXPECT_EQ(got, c.expected) << (c.header ? *c.header : "(none)");
  }
}

TEST(Credentials, NoAnswerersAcceptNobody) {
  EXPECT_EQ(check_authorization("Bearer x", {}), AuthorizationCheck::refused);
}

TEST(Credentials, OffererToken) {
  EXPECT_TRUE(check_offerer_token(std::nullopt, std::nullopt));
  EXPECT_TRUE(check_offerer_token("anything", std::nullopt));
  const auto expected = sha256("room-key");
  EXPECT_TRUE(check_offerer_token("room-key", expected));
  EXPECT_FALSE(check_offerer_token("room-key2", expected));
  EXPECT_FALSE(check_offerer_token("", expected));
  EXPECT_FALSE(check_offerer_token(std::nullopt, expected));
}

TEST(Credentials, DigestText) {
  auto digest = parse_digest("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256("abc"));
  EXPECT_FALSE(parse_digest("ba7816bf"));
  EXPECT_FALSE(parse_digest(std::string(64, 'g')));
}

}  // namespace
}  // namespace relay
