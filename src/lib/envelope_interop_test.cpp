// The envelope against an independent implementation (Python's json, hmac
// and hashlib in tests/blackbox/envelope_reference.py), in both directions:
// what we seal, it opens and would have written byte for byte the same; what
// it seals, we open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/encoding.hpp"
#include "lib/envelope.hpp"

namespace osprel {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000'000;
constexpr std::string_view kPython = "/usr/bin/python3";

std::string reference_script() {
  return std::string(GRENLOW_TEST_DATA_DIR) + "/../../tests/blackbox/envelope_reference.py";
}

std::string hex(std::string_view text) {
  return hex_encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

struct ReferenceRun {
  int status = -1;
  std::string output;
};

// Every argument is hex or decimal: single quotes are enough, and keep an
// empty argument.
ReferenceRun run_reference(std::initializer_list<std::string> arguments) {
  std::string command = std::string(kPython) + " " + reference_script();
  for (const auto& argument : arguments) command += " '" + argument + "'";
  ReferenceRun run;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) run.output.append(buffer.data(), got);
  const int status = pclose(pipe.release());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ConnectionConfig with_psk(const std::string& psk) {
  ConnectionConfig config;
  config.PeerPSK = Secret(psk);
  return config;
}

struct InteropCase {
  std::string name;
  std::string psk;
  std::string message;
};

std::vector<InteropCase> interop_cases() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  return {
      {"base64 offer text", "secret", "eyJ0eXBlIjoib2ZmZXIiLCJzZHAiOiJ2PTBcclxuIn0="},
      {"empty key, empty message", "", ""},
      {"key longer than a block", std::string(100, 'K'), "answer"},
      {"non-ASCII key and message", "cl\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
      {"quotes and backslashes", "k\"\\ey", "\"quoted\" \\ /solidus/ \x7f"},
      {"every control character", "k", controls},
  };
}

TEST(EnvelopeInterop, ReferenceOpensWhatWeSealAndWritesTheSameBytes) {
  for (const auto& c : interop_cases()) {
    SCOPED_TRACE(c.name);
    auto timed = make_timed_message(c.message, SystemTime(std::chrono::microseconds(kNow)));
    ASSERT_TRUE(timed);
    auto envelope = make_authenticated_message(*timed, with_psk(c.psk));
    ASSERT_TRUE(envelope) << envelope.error().text();
    auto wire = write_authenticated_message(*envelope);
    ASSERT_TRUE(wire);

    const ReferenceRun opened = run_reference({"open", hex(c.psk), hex(*wire), std::to_string(kNow)});
    ASSERT_EQ(opened.status, 0) << *wire;
    EXPECT_EQ(opened.output, hex(std::to_string(kNow)) + "\n" + hex(c.message) + "\n");

    const ReferenceRun sealed = run_reference({"seal", hex(c.psk), hex(c.message), std::to_string(kNow)});
    ASSERT_EQ(sealed.status, 0);
    EXPECT_EQ(sealed.output, *wire);
  }
}

TEST(EnvelopeInterop, WeOpenWhatTheReferenceSeals) {
  for (const auto& c : interop_cases()) {
    SCOPED_TRACE(c.name);
    const ReferenceRun sealed = run_reference({"seal", hex(c.psk), hex(c.message), std::to_string(kNow)});
    ASSERT_EQ(sealed.status, 0);
    auto envelope = read_authenticated_message(sealed.output);
    ASSERT_TRUE(envelope) << envelope.error().text();
    auto verified = verify_authenticated_message(*envelope, with_psk(c.psk));
    ASSERT_TRUE(verified) << verified.error().text();
    ASSERT_TRUE(*verified) << verified->error().text();
    auto checked = check_message_time(**verified, with_psk(c.psk), SystemTime(std::chrono::microseconds(kNow)));
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ(**checked, c.message);

    auto other_key = verify_authenticated_message(*envelope, with_psk(c.psk + "x"));
    ASSERT_TRUE(other_key);
    EXPECT_FALSE(*other_key);
  }
}

TEST(EnvelopeInterop, ReferenceRefusesATamperedEnvelope) {
  auto envelope = make_authenticated_message({std::to_string(kNow), "m"}, with_psk("secret"));
  ASSERT_TRUE(envelope);
  envelope->MessageWithTime.back() = ' ';  // a byte changed after sealing
  auto wire = write_authenticated_message(*envelope);
  ASSERT_TRUE(wire);
  EXPECT_EQ(run_reference({"open", hex("secret"), hex(*wire), std::to_string(kNow)}).status, 1);
}

}  // namespace
}  // namespace osprel
