// Where grenlow-offer's PSK comes from: a file's first line or GRENLOW_PSK,
// never the command line.
#include "relay_signaling.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace grenlow_offer {
namespace {

// The fixture gives load_psk a key file in the test folder or a value in GRENLOW_PSK. TearDown
// removes both, even after a failed assertion, so that no test sees the key of another.
class Psk : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kPskVariable);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    std::remove(path_.c_str());
  }
  std::string file_with(const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before load_psk opens the path.
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }

  std::string path_ = ::testing::TempDir() + "grenlow_offer_psk_test";
};

TEST_F(Psk, FromTheFilesFirstLine) {
  // Covers a bare LF, a CRLF with a further line, and a last line without any line end.
  for (const std::string content : {"key one\n", "key one\r\nsecond line\n", "key one"}) {
    SCOPED_TRACE(content);
    auto psk = load_psk(file_with(content));
    ASSERT_TRUE(psk) << psk.error().text();
    EXPECT_EQ(psk->expose(), "key one");
  }
}

TEST_F(Psk, FromTheEnvironmentWithoutAFile) {
  setenv(kPskVariable, "env key", 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
  auto psk = load_psk(std::nullopt);
  ASSERT_TRUE(psk);
  EXPECT_EQ(psk->expose(), "env key");
}

TEST_F(Psk, RefusalsNeverShowTheKey) {
  // A variable that is set but empty counts as missing.
  setenv(kPskVariable, "", 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
  auto none = load_psk(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "--relay needs the PSK: --psk-file FILE or the environment variable GRENLOW_PSK");
  // The leading line end makes the first line empty; load_psk refuses instead of searching further
  // down.
  auto empty = load_psk(file_with("\nkey on the second line\n"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text().find("key on the second line"), std::string::npos);
  auto missing = load_psk(std::string("/nonexistent/psk"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot read the PSK file /nonexistent/psk");
}

}  // namespace
}  // namespace grenlow_offer
