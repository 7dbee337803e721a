// The Authorization header value for every PublishAuthType the tool meets.
#include "signaling/ws_authorization.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace grenlow {
namespace {

struct AuthCase {
  const char* name;
  std::optional<std::string> type;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  // nullopt: no header. Ignored when error is set.
  std::optional<std::string> header;
  const char* error = nullptr;

  friend void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.name; }
};

const AuthCase kCases[] = {
    // RFC 7617 §2 example.
    {"BasicRfcExample", "Basic", "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    {"AbsentTypeMeansBasic", std::nullopt, "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    {"BasicWithoutPasswordKeepsColon", "Basic", "operator", std::nullopt, "Basic b3BlcmF0b3I6"},
    {"BasicEmptyPassword", "Basic", "operator", "", "Basic b3BlcmF0b3I6"},
    {"BasicEmptyUser", "Basic", "", std::nullopt, "Basic Og=="},
    {"BasicUtf8Bytes", "Basic", "j\xC3\xBCrgen", "p\xC3\xA4ssw\xC3\xB6rd", "Basic asO8cmdlbjpww6Rzc3fDtnJk"},
    {"BearerTokenUnchanged", "Bearer", "tok.en/+=", std::nullopt, "Bearer tok.en/+="},
    {"BearerIgnoresPassword", "Bearer", "abc", "secret", "Bearer abc"},
    {"LowerCaseBearerIsNone", "bearer", "abc", "secret", std::nullopt},
    {"LowerCaseBasicIsNone", "basic", "abc", "secret", std::nullopt},
    {"NoneIsNone", "None", "abc", "secret", std::nullopt},
    {"EmptyTypeIsNone", "", std::nullopt, std::nullopt, std::nullopt},
    {"PaddedTypeIsNone", " Basic", "abc", std::nullopt, std::nullopt},
    {"OtherTypeNeedsNoUser", "Digest", std::nullopt, std::nullopt, std::nullopt},
    {"BasicWithoutUser", "Basic", std::nullopt, "secret", std::nullopt, "No user specified for WS(S) basic auth."},
    {"AbsentTypeWithoutUser", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     "No user specified for WS(S) basic auth."},
    {"BearerWithoutUser", "Bearer", std::nullopt, "secret", std::nullopt, "No user specified for WS(S) basic auth."},
    {"BearerWithLineBreak", "Bearer", "abc\r\nX-Injected: 1", std::nullopt, std::nullopt,
     "The WS(S) bearer token cannot be sent: it contains a line break or a NUL character."},
    {"BearerWithNul", "Bearer", std::string("ab\0c", 4), std::nullopt, std::nullopt,
     "The WS(S) bearer token cannot be sent: it contains a line break or a NUL character."},
};

class WsAuthorization : public ::testing::TestWithParam<AuthCase> {};

TEST_P(WsAuthorization, HeaderValue) {
  const AuthCase& c = GetParam();
  osprel::ConnectionConfig config;
  config.PublishAuthType = c.type;
  if (c.user) config.PublishAuthUser = osprel::Secret(*c.user);
  if (c.pass) config.PublishAuthPass = osprel::Secret(*c.pass);

  const auto value = ws_authorization_value(config);
  if (c.error != nullptr) {
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
    // The refusal never quotes the credentials.
    if (c.user && !c.user->empty()) {
      EXPECT_EQ(value.error().text().find(*c.user), std::string::npos);
    }
    return;
  }
  ASSERT_TRUE(value.has_value()) << value.error().text();
  if (!c.header) {
    EXPECT_FALSE(value->has_value());
  } else {
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ((*value)->expose(), *c.header);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WsAuthorization, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grenlow
