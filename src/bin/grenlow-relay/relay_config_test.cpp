// The relay's TOML configuration: a full file, defaults, and refusals.
#include "relay_config.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RelayConfig, AFullFile) {
  const std::string text = std::string(R"(address = "0.0.0.0"
port = 9443
certificate = "/etc/relay/cert.pem"
private_key = "/etc/relay/key.pem"
static_dir = "/srv/demo"
offerer_token_sha256 = ")") +
                           kAbc + R"("
[limits]
message_bytes = 65536
parked_offers_per_path = 4
connections_per_address = 3
settle_ms = 100
parked_offer_seconds = 20
in_flight_seconds = 15
idle_seconds = 40
[[answerer]]
user = "grenlow"
password_sha256 = ")" + kAbc +
                           R"("
[[answerer]]
token_sha256 = ")" + kAbc + "\"\n";
  auto config = parse_relay_config(text);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->address, "0.0.0.0");
  EXPECT_EQ(config->port, 9443);
  EXPECT_EQ(config->certificate, "/etc/relay/cert.pem");
  EXPECT_EQ(config->static_dir, "/srv/demo");
  EXPECT_EQ(config->offerer_token_sha256, sha256("abc"));
  EXPECT_EQ(config->message_bytes, 65536u);
  EXPECT_EQ(config->pairing.parked_offers, 4u);
  EXPECT_EQ(config->connections_per_address, 3u);
  EXPECT_EQ(config->pairing.settle, std::chrono::milliseconds(100));
  EXPECT_EQ(config->pairing.parked_timeout, std::chrono::seconds(20));
  EXPECT_EQ(config->pairing.flight_timeout, std::chrono::seconds(15));
  EXPECT_EQ(config->idle_timeout, std::chrono::seconds(40));
  ASSERT_EQ(config->answerers.size(), 2u);
  EXPECT_EQ(config->answerers[0].user, "grenlow");
  EXPECT_EQ(config->answerers[1].user, std::nullopt);
}

TEST(RelayConfig, Defaults) {
  auto config = parse_relay_config(std::string("[[answerer]]\ntoken_sha256 = \"") + kAbc + "\"\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->message_bytes, 256u * 1024);
  EXPECT_EQ(config->pairing.parked_offers, 8u);
  EXPECT_FALSE(config->certificate);
  EXPECT_FALSE(config->offerer_token_sha256);
  EXPECT_EQ(config->tls_min_version, "1.2");
  EXPECT_FALSE(config->metrics_port);
  EXPECT_TRUE(config->trusted_proxies.empty());
  EXPECT_EQ(config->tls_ciphers, "ECDHE+AESGCM:ECDHE+CHACHA20");
  EXPECT_EQ(offerer_connections(*config), 1024u - 128u) << "an eighth kept for answerers";
  EXPECT_EQ(config->offers_per_address, 4u);
  EXPECT_EQ(config->ipv4_prefix, 32u);
  EXPECT_EQ(config->ipv6_prefix, 64u);
  EXPECT_EQ(config->address_limits.connections_per_second, 20);
  EXPECT_EQ(config->address_limits.offers_per_second, 5);
  EXPECT_EQ(config->address_limits.auth_failures, 5u);
  EXPECT_EQ(config->address_limits.auth_lockout, std::chrono::seconds(60));
  EXPECT_EQ(config->pairing.answerer_window, std::chrono::seconds(10));
  EXPECT_EQ(config->pairing.late_answer_window, std::chrono::seconds(10));
}

TEST(RelayConfig, TheKeysForStrangers) {
  auto config = parse_relay_config(std::string(R"(tls_min_version = "1.3"
tls_ciphers = "ECDHE+AESGCM"
metrics_address = "::1"
metrics_port = 9464
trusted_proxies = ["10.0.0.0/8", "2001:db8::1"]
[limits]
connections = 100
answerer_reserve = 30
offers_per_address = 2
ipv4_prefix = 24
ipv6_prefix = 56
connections_per_second = 7
offers_per_second = 3
auth_failures = 9
auth_lockout_seconds = 600
answerer_window_seconds = 4
late_answer_seconds = 0
[[answerer]]
token_sha256 = ")") + kAbc + "\"\n");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->tls_min_version, "1.3");
  EXPECT_EQ(config->tls_ciphers, "ECDHE+AESGCM");
  EXPECT_EQ(config->metrics_address, "::1");
  EXPECT_EQ(config->metrics_port, 9464);
  EXPECT_EQ(config->trusted_proxies.size(), 2u);
  EXPECT_EQ(offerer_connections(*config), 70u);
  EXPECT_EQ(config->offers_per_address, 2u);
  EXPECT_EQ(config->ipv4_prefix, 24u);
  EXPECT_EQ(config->ipv6_prefix, 56u);
  EXPECT_EQ(config->address_limits.connections_per_second, 7);
  EXPECT_EQ(config->address_limits.offers_per_second, 3);
  EXPECT_EQ(config->address_limits.auth_failures, 9u);
  EXPECT_EQ(config->address_limits.auth_lockout, std::chrono::seconds(600));
  EXPECT_EQ(config->pairing.answerer_window, std::chrono::seconds(4));
  EXPECT_EQ(config->pairing.late_answer_window, std::chrono::seconds(0));
}

TEST(RelayConfig, Refusals) {
  const std::string token = std::string("[[answerer]]\ntoken_sha256 = \"") + kAbc + "\"\n";
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {"", "no [[answerer]]"},
      {"prot = 1\n" + token, "key `prot`"},
      {"port = 70000\n" + token, "from 0 to 65535"},
      {"port = \"80\"\n" + token, "expected an integer"},
      {"certificate = \"c\"\n" + token, "go together"},
      {"[[answerer]]\ntoken_sha256 = \"abc\"\n", "64 hexadecimal digits"},
      {"[[answerer]]\nuser = \"u\"\n", "either user and password_sha256"},
      {std::string("[[answerer]]\nuser = \"u\"\ntoken_sha256 = \"") + kAbc + "\"\n", "either user"},
      {"[limits]\nparked_offers_per_path = 0\n" + token, "parked_offers_per_path"},
      {"[limits]\nsomething = 1\n" + token, "unknown key in [limits]"},
      {"[limits]\nconnections = 100\nanswerer_reserve = 100\n" + token, "answerer_reserve must be below"},
      {"[limits]\nipv4_prefix = 33\n" + token, "from 8 to 32"},
      {"[limits]\nipv6_prefix = 8\n" + token, "from 16 to 128"},
      {"tls_min_version = \"1.1\"\n" + token, "expected \"1.2\" or \"1.3\""},
      {"tls_ciphers = \"\"\n" + token, "expected an OpenSSL cipher list"},
      {"trusted_proxies = \"10.0.0.1\"\n" + token, "expected an array"},
      {"trusted_proxies = [\"10.0.0.0/33\"]\n" + token, "prefix length from 0 to 32"},
      {"trusted_proxies = [\"proxy.example\"]\n" + token, "expected an IP address or network"},
      {"metrics_port = 70000\n" + token, "from 0 to 65535"},
      {"port = = 1\n", "TOML parse error at line 1"},
      {"[=", "TOML parse error"},
  };
  for (const Case& c : cases) {
    auto config = parse_relay_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().text().find(c.error_part), std::string::npos) << c.text << " -> " << config.error().text();
  }
}

TEST(RelayConfig, AMissingFileIsNamed) {
  auto config = load_relay_config("/nonexistent/relay.toml");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().text().find("/nonexistent/relay.toml"), std::string::npos);
}

}  // namespace
}  // namespace relay
