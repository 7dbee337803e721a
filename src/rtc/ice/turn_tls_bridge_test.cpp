// The TLS bridge against a TLS server on 127.0.0.1 written here, with a CA
// and server certificates made at test time: bytes both ways, close_notify
// on close, and refused certificates (unknown CA, wrong name, wrong or
// missing IP address) that are logged and reach the server with nothing,
// the agent's connection held open until the bridge ends.
#include "ice/turn_tls_bridge.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/unique_fd.hpp"
#include "log.hpp"

namespace rtc::ice {
namespace {

using KeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = base::CPtr<X509, X509_free>;
using ContextPtr = base::CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = base::CPtr<SSL, SSL_free>;
using BioPtr = base::CPtr<BIO, BIO_free>;

// Every blocking socket call of the test gives up after this long.
constexpr int kTimeoutSeconds = 10;

struct Issued {
  KeyPtr key;
  CertPtr cert;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  base::CPtr<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  ASSERT_TRUE(extension);
  ASSERT_EQ(X509_add_ext(cert, extension.get(), -1), 1);
}

// A P-256 certificate for `common_name`: a CA when `issuer` is null (self
// signed), else a server certificate with the given subjectAltName.
Issued issue(const std::string& common_name, const Issued* issuer, const std::string& alt_names) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::hash<std::string>{}(common_name)&0xffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509_set_pubkey(cert, out.key.get());
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, alt_names.c_str());
  }
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  EXPECT_GT(X509_sign(cert, signing_key, EVP_sha256()), 0);
  return out;
}

void set_timeouts(int fd) {
  const timeval timeout{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

[[nodiscard]] base::UniqueFd listen_loopback(std::uint16_t& port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(address.sin_port);
  return fd;
}

[[nodiscard]] base::UniqueFd connect_loopback(std::uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  set_timeouts(fd.get());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return {};
  }
  return fd;
}

[[nodiscard]] std::string pattern(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
  }
  return out;
}

// Reads until `size` bytes came, the peer closed, or the time is up.
[[nodiscard]] std::string read_plain(int fd, std::size_t size) {
  std::string out;
  std::vector<char> buffer(4096);
  while (out.size() < size) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

[[nodiscard]] bool write_plain(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True while the peer has neither closed nor sent anything.
[[nodiscard]] bool quiet_and_open(int fd) {
  pollfd state{fd, POLLIN | POLLRDHUP, 0};
  return poll(&state, 1, 0) == 0;
}

// True when the peer ends the connection (EOF or reset) within the timeout.
[[nodiscard]] bool closed_by_peer(int fd) {
  std::array<char, 256> buffer{};
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    if (n < 0) {
      return false;  // timed out
    }
  }
}

// A one-connection TLS server on 127.0.0.1 with blocking OpenSSL on a thread
// of its own: it reads `expect_in` bytes, answers with `reply` and then waits
// for the client's end, or ends the session itself when `close_after_reply`.
class TlsServer {
 public:
  struct Outcome {
    bool handshake = false;
    std::string server_name;  // SNI as received
    std::string received;
    bool replied = false;
    bool close_notify = false;  // the client ended with close_notify
  };

  TlsServer(const Issued& identity, std::size_t expect_in, std::string reply, bool close_after_reply = false)
      : context_(SSL_CTX_new(TLS_server_method())),
        expect_in_(expect_in),
        reply_(std::move(reply)),
        close_after_reply_(close_after_reply) {
    SSL_CTX_use_certificate(context_.get(), identity.cert.get());
    SSL_CTX_use_PrivateKey(context_.get(), identity.key.get());
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() { join(); }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  const Outcome& join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return outcome_;
  }

 private:
  void serve() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (poll(&waiting, 1, kTimeoutSeconds * 1000) != 1) {
      return;
    }
    base::UniqueFd fd(accept(listener_.get(), nullptr, nullptr));
    if (fd.get() < 0) {
      return;
    }
    set_timeouts(fd.get());
    SslPtr ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_accept(ssl.get()) != 1) {
      return;
    }
    outcome_.handshake = true;
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      outcome_.server_name = name;
    }
    std::vector<char> buffer(4096);
    while (outcome_.received.size() < expect_in_) {
      const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        return;
      }
      outcome_.received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    outcome_.replied =
        SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size())) == static_cast<int>(reply_.size());
    if (close_after_reply_) {
      SSL_shutdown(ssl.get());
      return;
    }
    for (;;) {
      const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        outcome_.close_notify = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
        if (outcome_.close_notify) {
          SSL_shutdown(ssl.get());
        }
        return;
      }
      outcome_.received.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  ContextPtr context_;
  std::size_t expect_in_;
  std::string reply_;
  bool close_after_reply_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  Outcome outcome_;
  std::thread thread_;
};

class TurnTlsBridgeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::filesystem::temp_directory_path() / ("turn-tls-bridge-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    trusted_ = std::make_unique<Issued>(issue("grenlow test CA", nullptr, ""));
    unknown_ = std::make_unique<Issued>(issue("unknown test CA", nullptr, ""));
    const auto ca_file = (directory_ / "ca.pem").string();
    BioPtr bio(BIO_new_file(ca_file.c_str(), "w"));
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_X509(bio.get(), trusted_->cert.get()), 1);
    bio.reset();
    // Read by every TLS context the bridge makes from now on.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);    // NOLINT(concurrency-mt-unsafe): no thread runs yet
    setenv("SSL_CERT_DIR", directory_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }

  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): every thread has ended
    unsetenv("SSL_CERT_DIR");   // NOLINT(concurrency-mt-unsafe)
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    trusted_.reset();
    unknown_.reset();
  }

  void SetUp() override { capture_log(); }

  // The stack's log from here on, for log_text.
  void capture_log() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    spdlog::drop(kLogTarget);
    spdlog::register_logger(std::make_shared<spdlog::logger>(kLogTarget, sink_));
  }

  void TearDown() override { spdlog::drop(kLogTarget); }

  // Waits (bounded) for a line containing `text` in the stack's log.
  [[nodiscard]] bool wait_for_log(const std::string& text) const {
    for (int i = 0; i < kTimeoutSeconds * 100; ++i) {
      if (log_text().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  [[nodiscard]] std::string log_text() const {
    std::string text;
    for (const auto& line : sink_->last_formatted()) {
      text += line;
    }
    return text;
  }

  static std::unique_ptr<TurnTlsBridge> start_bridge(const std::string& host, std::uint16_t port,
                                                     std::size_t connections = 1) {
    TurnTlsTarget target;
    target.host = host;
    target.address = "127.0.0.1";
    target.port = port;
    target.connections = connections;
    auto bridge = TurnTlsBridge::start(target);
    EXPECT_TRUE(bridge) << bridge.error().text();
    return bridge ? std::move(*bridge) : nullptr;
  }

  static inline std::filesystem::path directory_;
  static inline std::unique_ptr<Issued> trusted_;
  static inline std::unique_ptr<Issued> unknown_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(TurnTlsBridgeTest, CarriesBytesBothWaysAndEndsWithCloseNotify) {
  const auto identity = issue("turn.test", trusted_.get(), "DNS:turn.test");
  const std::string up = pattern(6 * 1024 + 13, 1);
  const std::string down = pattern(5 * 1024 + 7, 2);
  TlsServer server(identity, up.size(), down);
  auto bridge = start_bridge("turn.test", server.port());
  ASSERT_TRUE(bridge);
  auto agent = connect_loopback(bridge->local_port());
  ASSERT_GE(agent.get(), 0);
  ASSERT_TRUE(write_plain(agent.get(), up));
  EXPECT_EQ(read_plain(agent.get(), down.size()), down);
  agent.reset();  // the agent ends its connection
  const auto& outcome = server.join();
  EXPECT_TRUE(outcome.handshake);
  EXPECT_EQ(outcome.server_name, "turn.test");
  EXPECT_EQ(outcome.received, up);
  EXPECT_TRUE(outcome.replied);
  EXPECT_TRUE(outcome.close_notify);
  EXPECT_NE(log_text().find("TURN server turn.test: TLSv1.3 session up"), std::string::npos) << log_text();
}

TEST_F(TurnTlsBridgeTest, DestroyingTheBridgeEndsTheSessionsOnBothSides) {
  const auto identity = issue("turn.test", trusted_.get(), "DNS:turn.test");
  TlsServer server(identity, 3, "ok");
  auto bridge = start_bridge("turn.test", server.port());
  ASSERT_TRUE(bridge);
  auto agent = connect_loopback(bridge->local_port());
  ASSERT_GE(agent.get(), 0);
  ASSERT_TRUE(write_plain(agent.get(), "abc"));
  ASSERT_EQ(read_plain(agent.get(), 2), "ok");
  bridge.reset();
  EXPECT_TRUE(closed_by_peer(agent.get()));
  EXPECT_TRUE(server.join().close_notify);
}

TEST_F(TurnTlsBridgeTest, TheServerEndingTheSessionEndsTheAgentsConnection) {
  const auto identity = issue("turn.test", trusted_.get(), "DNS:turn.test");
  TlsServer server(identity, 4, "last", true);
  auto bridge = start_bridge("turn.test", server.port());
  ASSERT_TRUE(bridge);
  auto agent = connect_loopback(bridge->local_port());
  ASSERT_GE(agent.get(), 0);
  ASSERT_TRUE(write_plain(agent.get(), "ping"));
  EXPECT_EQ(read_plain(agent.get(), 4), "last");
  EXPECT_TRUE(closed_by_peer(agent.get()));
  EXPECT_TRUE(server.join().replied);
}

TEST_F(TurnTlsBridgeTest, StopsListeningOnceTheExpectedConnectionsCame) {
  const auto identity = issue("turn.test", trusted_.get(), "DNS:turn.test");
  TlsServer server(identity, 1, "!");
  auto bridge = start_bridge("turn.test", server.port(), 1);
  ASSERT_TRUE(bridge);
  auto agent = connect_loopback(bridge->local_port());
  ASSERT_GE(agent.get(), 0);
  ASSERT_TRUE(write_plain(agent.get(), "x"));
  ASSERT_EQ(read_plain(agent.get(), 1), "!");
  EXPECT_LT(connect_loopback(bridge->local_port()).get(), 0);
}

struct Refusal {
  const char* name;
  const char* url_host;  // as written in the URL
  const char* alt_names;
  bool unknown_ca;
  const char* reason;  // OpenSSL's verification error
};

TEST_F(TurnTlsBridgeTest, VerifiesTheServerByNameOrAddress) {
  const Refusal cases[] = {
      {"unknown CA", "turn.test", "DNS:turn.test", true, "unable to get local issuer certificate"},
      {"other host name", "other.test", "DNS:turn.test", false, "hostname mismatch"},
      {"IP literal, other IP", "127.0.0.1", "IP:127.0.0.2", false, "IP address mismatch"},
      {"IP literal, name only", "127.0.0.1", "DNS:127.0.0.1", false, "IP address mismatch"},
      {"name, IP only", "turn.test", "IP:127.0.0.1", false, "hostname mismatch"},
      {"IP literal, IP SAN", "127.0.0.1", "IP:127.0.0.1", false, nullptr},
      {"wildcard name", "a.turn.test", "DNS:*.turn.test", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_log();
    const auto identity = issue("server", c.unknown_ca ? unknown_.get() : trusted_.get(), c.alt_names);
    TlsServer server(identity, 4, "pong");
    auto bridge = start_bridge(c.url_host, server.port());
    ASSERT_TRUE(bridge);
    auto agent = connect_loopback(bridge->local_port());
    ASSERT_GE(agent.get(), 0);
    ASSERT_TRUE(write_plain(agent.get(), "ping"));  // the agent's request goes out at once
    if (c.reason == nullptr) {
      EXPECT_EQ(read_plain(agent.get(), 4), "pong");
      agent.reset();
      const auto& outcome = server.join();
      EXPECT_TRUE(outcome.handshake);
      EXPECT_EQ(outcome.received, "ping");
      // SNI carries names only.
      EXPECT_EQ(outcome.server_name, c.url_host == std::string("127.0.0.1") ? "" : c.url_host);
      continue;
    }
    // Nothing reached the server; the agent's connection is held, its bytes
    // dropped, until the bridge ends.
    const std::string expected = std::string("TURN server ") + c.url_host + ": certificate refused: " + c.reason;
    EXPECT_TRUE(wait_for_log(expected)) << log_text();
    const auto& outcome = server.join();
    EXPECT_FALSE(outcome.handshake);
    EXPECT_TRUE(outcome.received.empty());
    EXPECT_TRUE(quiet_and_open(agent.get()));
    EXPECT_TRUE(write_plain(agent.get(), "more"));
    bridge.reset();
    EXPECT_TRUE(closed_by_peer(agent.get()));
  }
}

TEST_F(TurnTlsBridgeTest, AServerThatIsNotThereLeavesTheAgentToItsTimeout) {
  std::uint16_t port = 0;
  {
    auto closed = listen_loopback(port);  // a port with nothing listening once closed
  }
  auto bridge = start_bridge("turn.test", port);
  ASSERT_TRUE(bridge);
  auto agent = connect_loopback(bridge->local_port());
  ASSERT_GE(agent.get(), 0);
  EXPECT_TRUE(wait_for_log("TURN server turn.test (127.0.0.1:" + std::to_string(port) + "): could not connect"))
      << log_text();
  EXPECT_TRUE(quiet_and_open(agent.get()));
  bridge.reset();
  EXPECT_TRUE(closed_by_peer(agent.get()));
}

}  // namespace
}  // namespace rtc::ice
