// Publishing the answer against a real endpoint: ws_relay.py on loopback,
// plain and TLS, which opens the envelope with the PSK on its side and
// records every frame it receives.
#include "signaling/websocket.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/c_ptr.hpp"
#include "signaling/session_description_text.hpp"

namespace grenlow {
namespace {

constexpr const char* kPsk = "publishing key";
constexpr const char* kUser = "answer-user";
constexpr const char* kPassword = "answer-pass";
// The relay takes its first connection as a publishing one.
constexpr const char* kAnswerOnly = "--first expect-answer --connections 1";

int close_pipe(std::FILE* pipe) {
  return pclose(pipe);
}
using Pipe = base::CPtr<std::FILE, close_pipe>;

// ws_relay.py as a child process. Its JSON event lines are read from its
// standard output; it ends by itself once its connection is over (or after
// its lifetime), so every read here is bounded.
class Relay {
 public:
  // `extra`: the relay's options beyond the PSK and its time limits.
  explicit Relay(const std::string& extra) {
    const std::string command = std::string("/usr/bin/python3 ") + GRENLOW_TEST_DATA_DIR +
                                "/../../../tests/blackbox/ws_relay.py --json --psk '" + kPsk +
                                "' --wait 15 --lifetime 30 " + extra;
    pipe_.reset(popen(command.c_str(), "r"));
    if (!pipe_) return;
    const std::string listening = next_line();
    url_ = field(listening, "url");
    ca_ = field(listening, "ca");
  }

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& ca() const { return ca_; }

  // Every event line up to the relay's end.
  [[nodiscard]] std::vector<std::string> events() {
    std::vector<std::string> lines;
    for (std::string line = next_line(); !line.empty(); line = next_line()) lines.push_back(line);
    return lines;
  }

 private:
  std::string next_line() {
    std::string line;
    char chunk[4096];
    while (pipe_ && std::fgets(chunk, sizeof chunk, pipe_.get()) != nullptr) {
      line += chunk;
      if (!line.empty() && line.back() == '\n') break;
    }
    return line;
  }

  // The value of a string field of a flat JSON event, as json.dumps writes it.
  static std::string field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const auto start = line.find(key);
    if (start == std::string::npos) return {};
    const auto end = line.find('"', start + key.size());
    return line.substr(start + key.size(), end - start - key.size());
  }

  Pipe pipe_;
  std::string url_;
  std::string ca_;
};

// SSL_CERT_FILE for the duration of one test. The tests run on one thread,
// and OpenSSL reads the variable when the TLS context loads its trust store.
class TrustFile {
 public:
  explicit TrustFile(const std::string& path) {
    setenv("SSL_CERT_FILE", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  ~TrustFile() {
    unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
  }
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;
};

osprel::ConnectionConfig publishing_config(const std::string& url) {
  osprel::ConnectionConfig config;
  config.Publish = true;
  config.PublishType = "ws";
  config.PublishEndpoint = url;
  config.PublishAuthUser = osprel::Secret(kUser);
  config.PublishAuthPass = osprel::Secret(kPassword);
  config.PeerAuthType = "PSK";
  config.PeerPSK = osprel::Secret(kPsk);
  return config;
}

std::vector<std::string> with_event(const std::vector<std::string>& events, const std::string& kind) {
  std::vector<std::string> found;
  for (const auto& line : events) {
    if (line.find("\"event\": \"" + kind + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

struct PublishCase {
  const char* name;
  bool tls;
  std::size_t sdp_size;

  friend void PrintTo(const PublishCase& c, std::ostream* out) { *out << c.name; }
};

class PublishWsAnswer : public ::testing::TestWithParam<PublishCase> {};

TEST_P(PublishWsAnswer, ArrivesAsOneTextFrameThatOpensWithThePsk) {
  const PublishCase& c = GetParam();
  const std::string tls_dir = ::testing::TempDir() + "grenlow-publish-tls-" + c.name;
  Relay relay(std::string(kAnswerOnly) + (c.tls ? " --tls-dir '" + tls_dir + "' --tls-names localhost" : ""));
  ASSERT_FALSE(relay.url().empty()) << "relay did not start";
  std::optional<TrustFile> trust;
  std::string url = relay.url();
  if (c.tls) {
    trust.emplace(relay.ca());
    url.replace(url.find("127.0.0.1"), 9, "localhost");
  }

  rtc::RTCSessionDescription answer{rtc::RTCSdpType::Answer, "v=0\r\ns=-\r\n"};
  answer.sdp.append(c.sdp_size, 'a');
  answer.sdp += "\r\n";
  const auto answer_text = encode_session_description(answer);
  ASSERT_TRUE(answer_text.has_value()) << answer_text.error().text();

  const auto published = publish_ws_answer(answer, publishing_config(url));
  ASSERT_TRUE(published.has_value()) << published.error().text();

  const auto events = relay.events();
  const auto connections = with_event(events, "connection");
  ASSERT_EQ(connections.size(), 1u);
  // Basic credentials of answer-user:answer-pass.
  EXPECT_NE(connections[0].find(R"(["Authorization", "Basic YW5zd2VyLXVzZXI6YW5zd2VyLXBhc3M="])"), std::string::npos)
      << connections[0];

  const auto answers = with_event(events, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("\"valid\": true"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\"exact_form\": true"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\"message\": \"" + *answer_text + "\""), std::string::npos);
  EXPECT_NE(answers[0].find("\"type\": \"answer\""), std::string::npos);

  // One final, masked text frame, then the TCP connection ends without a
  // closing handshake.
  const auto closed = with_event(events, "closed");
  ASSERT_EQ(closed.size(), 1u);
  const std::string one_frame = R"("frames": [{"opcode": "TEXT", "fin": true, "length": )";
  const auto frames_at = closed[0].find(one_frame);
  ASSERT_NE(frames_at, std::string::npos) << closed[0];
  EXPECT_EQ(closed[0].find('{', frames_at + one_frame.size()), std::string::npos) << "more than one frame";
  EXPECT_NE(closed[0].find("\"close_frame_received\": false"), std::string::npos) << closed[0];
  EXPECT_EQ(with_event(events, "gave-up").size(), 0u) << "the tool must close the connection itself";
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishWsAnswer,
                         ::testing::Values(PublishCase{"Plain", false, 10}, PublishCase{"Tls", true, 10},
                                           // Well past Beast's 4 KiB write buffer.
                                           PublishCase{"PlainLarge", false, 200000},
                                           PublishCase{"TlsLarge", true, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublishWsAnswerFaults, NoPskIsFatalAndNothingIsSent) {
  Relay relay(kAnswerOnly);
  ASSERT_FALSE(relay.url().empty());
  auto config = publishing_config(relay.url());
  config.PeerPSK.reset();
  const auto published = publish_ws_answer({rtc::RTCSdpType::Answer, "v=0\r\n"}, config);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().text().rfind("No peer PSK provided.", 0), 0u) << published.error().text();
  const auto events = relay.events();
  const auto answers = with_event(events, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("\"valid\": false"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("closed before a message"), std::string::npos) << answers[0];
}

TEST(PublishWsAnswerFaults, UntrustedCertificateIsRefused) {
  const std::string tls_dir = ::testing::TempDir() + "grenlow-publish-tls-untrusted";
  Relay relay(std::string(kAnswerOnly) + " --tls-dir '" + tls_dir + "' --tls-names localhost --lifetime 5");
  ASSERT_FALSE(relay.url().empty());
  std::string url = relay.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  const auto published = publish_ws_answer({rtc::RTCSdpType::Answer, "v=0\r\n"}, publishing_config(url));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().text().rfind("WS: Unable to connect.: TLS handshake: certificate verify failed", 0), 0u)
      << published.error().text();
  EXPECT_EQ(with_event(relay.events(), "connection").size(), 0u);
}

// The whole exchange as the endpoint sees it: the intake connection gets
// the offer and is dropped by the tool, then a second connection to the same
// URL, with the same Authorization, carries the answer.
TEST(WsExchange, TwoConnectionsInTurn) {
  const std::string offer = "eyJ0eXBlIjoib2ZmZXIiLCJzZHAiOiJ2PTBcclxuIn0=";
  Relay relay("--first envelope --offer " + offer + " --connections 2");
  ASSERT_FALSE(relay.url().empty());
  auto config = publishing_config(relay.url() + "room/7");
  config.TimeoutCountMax = 5;

  const auto received = receive_ws_offer(config);
  ASSERT_TRUE(received.has_value()) << received.error().text();
  EXPECT_EQ(*received, offer);
  const auto published = publish_ws_answer({rtc::RTCSdpType::Answer, "v=0\r\n"}, config);
  ASSERT_TRUE(published.has_value()) << published.error().text();

  const auto events = relay.events();
  std::vector<std::string> order;
  for (const auto& line : events) {
    for (const char* kind : {"connection", "closed", "answer"}) {
      if (line.find(std::string("\"event\": \"") + kind + "\"") != std::string::npos) {
        order.push_back(std::string(kind) + (line.find("\"index\": 1") != std::string::npos ? "1" : "0"));
      }
    }
  }
  // The relay serves connections concurrently, so it may notice the end of the
  // intake connection only after the second one has arrived: what it sees in
  // a fixed order is each connection's own story and the two arrivals.
  const auto at = [&order](const std::string& kind) {
    return std::find(order.begin(), order.end(), kind) - order.begin();
  };
  ASSERT_EQ(order.size(), 5u) << ::testing::PrintToString(order);
  EXPECT_LT(at("connection0"), at("closed0"));
  EXPECT_LT(at("connection0"), at("connection1"));
  EXPECT_LT(at("connection1"), at("answer1"));
  EXPECT_LT(at("answer1"), at("closed1"));

  const auto connections = with_event(events, "connection");
  ASSERT_EQ(connections.size(), 2u);
  const std::string authorization = R"(["Authorization", "Basic YW5zd2VyLXVzZXI6YW5zd2VyLXBhc3M="])";
  for (const auto& connection : connections) {
    EXPECT_NE(connection.find("\"path\": \"/room/7\""), std::string::npos) << connection;
    EXPECT_NE(connection.find(authorization), std::string::npos) << connection;
  }
  const auto closed = with_event(events, "closed");
  ASSERT_EQ(closed.size(), 2u);
  // Nothing is sent on the intake connection, one text frame on the other;
  // neither ends with a closing handshake.
  EXPECT_NE(closed[0].find("\"frames\": []"), std::string::npos) << closed[0];
  EXPECT_NE(closed[1].find(R"("frames": [{"opcode": "TEXT", "fin": true, "length": )"), std::string::npos) << closed[1];
  for (const auto& line : closed) {
    EXPECT_NE(line.find("\"close_frame_received\": false"), std::string::npos) << line;
  }
  const auto answers = with_event(events, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("\"valid\": true"), std::string::npos) << answers[0];
}

}  // namespace
}  // namespace grenlow
