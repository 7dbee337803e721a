// DTLS pairs over the in-memory pipe: handshake (with loss), records both
// ways, fingerprint checks, close_notify and the handshake time limit.
#include "dtls/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dtls/certificate.hpp"
#include "test_support/executor_thread.hpp"
#include "test_support/memory_pipe.hpp"

namespace rtc::dtls {
namespace {

using test::Side;

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

std::string text_of(std::span<const std::byte> data) {
  std::string out(data.size(), '\0');
  std::transform(data.begin(), data.end(), out.begin(), [](std::byte b) { return static_cast<char>(b); });
  return out;
}

// One side of a pair: what its callbacks saw.
struct Endpoint {
  std::shared_ptr<DtlsTransport> transport;
  std::atomic<bool> connected{false};
  std::atomic<int> closed_events{0};
  std::mutex mutex;
  DtlsState closed_state = DtlsState::New;
  std::string closed_reason;
  std::vector<std::string> received;
  std::vector<std::vector<std::byte>> sent;  // every datagram this side sent

  bool sent_contains(const std::vector<std::byte>& pattern) {
    std::lock_guard lock(mutex);
    return std::any_of(sent.begin(), sent.end(), [&](const auto& datagram) {
      return std::search(datagram.begin(), datagram.end(), pattern.begin(), pattern.end()) != datagram.end();
    });
  }
  std::vector<std::string> received_copy() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::string reason() {
    std::lock_guard lock(mutex);
    return closed_reason;
  }
};

struct PairOptions {
  test::PipeOptions pipe;
  // Certificates each side presents, and the one each side expects.
  bool client_impostor = false;  // the client presents a certificate other than the signaled one
  bool server_impostor = false;
  bool lower_case_fingerprints = false;
  std::chrono::milliseconds handshake_timeout = kDtlsHandshakeTimeout;
  // Datagrams the link loses on purpose (still counted as sent).
  std::function<bool(Side, std::span<const std::byte>)> drop = nullptr;
};

class DtlsPair {
 public:
  explicit DtlsPair(PairOptions options = {}) {
    pipe_ = test::MemoryPipe::create(executor_.context(), options.pipe);
    drop_ = options.drop;
    auto client_cert = Certificate::generate();
    auto server_cert = Certificate::generate();
    auto other_cert = Certificate::generate();
    EXPECT_TRUE(client_cert && server_cert && other_cert);
    auto signaled = [&](const std::shared_ptr<const Certificate>& cert) {
      std::string fp = cert->fingerprint_sha256();
      if (options.lower_case_fingerprints) {
        std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
      }
      return fp;
    };
    make(client_, Side::A, true, options.client_impostor ? *other_cert : *client_cert, signaled(*server_cert),
         options.handshake_timeout);
    make(server_, Side::B, false, options.server_impostor ? *other_cert : *server_cert, signaled(*client_cert),
         options.handshake_timeout);
  }

  ~DtlsPair() {
    executor_.run([this] {
      client_.transport.reset();
      server_.transport.reset();
    });
    executor_.stop();
  }

  void start() {
    executor_.run([this] {
      server_.transport->start();
      client_.transport->start();
    });
  }

  bool wait_connected(std::chrono::milliseconds limit = test::kDefaultWait) {
    return test::wait_until([this] { return client_.connected && server_.connected; }, limit);
  }

  Endpoint& client() { return client_; }
  Endpoint& server() { return server_; }
  test::MemoryPipe& pipe() { return *pipe_; }
  test::ExecutorThread& executor() { return executor_; }

 private:
  void make(Endpoint& endpoint, Side side, bool client, const std::shared_ptr<const Certificate>& cert,
            std::string remote_fingerprint, std::chrono::milliseconds handshake_timeout) {
    DtlsCallbacks callbacks;
    std::weak_ptr<test::MemoryPipe> pipe = pipe_;
    callbacks.send_datagram = [pipe, side, &endpoint, drop = drop_](std::span<const std::byte> datagram) {
      {
        std::lock_guard lock(endpoint.mutex);
        endpoint.sent.emplace_back(datagram.begin(), datagram.end());
      }
      if (drop && drop(side, datagram)) {
        return;
      }
      if (auto p = pipe.lock()) {
        p->send(side, datagram);
      }
    };
    callbacks.on_connected = [&endpoint] { endpoint.connected = true; };
    callbacks.on_data = [&endpoint](std::span<const std::byte> data) {
      std::lock_guard lock(endpoint.mutex);
      endpoint.received.push_back(text_of(data));
    };
    callbacks.on_closed = [&endpoint](DtlsState state, const std::string& reason) {
      std::lock_guard lock(endpoint.mutex);
      endpoint.closed_state = state;
      endpoint.closed_reason = reason;
      endpoint.closed_events++;
    };
    auto transport = DtlsTransport::create({.executor = &executor_.context(),
                                            .certificate = cert,
                                            .client = client,
                                            .remote_fingerprint_sha256 = std::move(remote_fingerprint),
                                            .handshake_timeout = handshake_timeout},
                                           std::move(callbacks));
    ASSERT_TRUE(transport) << transport.error().text();
    endpoint.transport = *transport;
    pipe_->set_receiver(side, [&endpoint](std::span<const std::byte> datagram) {
      if (endpoint.transport) {
        endpoint.transport->receive(datagram);
      }
    });
  }

  test::ExecutorThread executor_;
  std::shared_ptr<test::MemoryPipe> pipe_;
  std::function<bool(Side, std::span<const std::byte>)> drop_;
  Endpoint client_;
  Endpoint server_;
};

TEST(Certificate, FingerprintIsUpperCaseSha256Pairs) {
  auto a = Certificate::generate();
  auto b = Certificate::generate();
  ASSERT_TRUE(a && b);
  const std::string& fp = (*a)->fingerprint_sha256();
  ASSERT_EQ(fp.size(), 32u * 3 - 1);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':') << i;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[i])) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
    }
  }
  EXPECT_NE(fp, (*b)->fingerprint_sha256()) << "each certificate is fresh";
  auto again = fingerprint_sha256((*a)->x509());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, fp);
}

struct LossCase {
  const char* name;
  double loss_percent;
  std::uint32_t seed;
};

class DtlsHandshake : public testing::TestWithParam<LossCase> {};

TEST_P(DtlsHandshake, ConnectsAndCarriesRecordsBothWays) {
  const LossCase& c = GetParam();
  DtlsPair pair({.pipe = {.loss_percent = c.loss_percent, .seed = c.seed}});
  pair.start();
  ASSERT_TRUE(pair.wait_connected(std::chrono::seconds(25)));
  EXPECT_EQ(pair.client().transport->state(), DtlsState::Connected);
  EXPECT_EQ(pair.server().transport->state(), DtlsState::Connected);

  // Records cross the lossless pipe now; loss is only for the handshake.
  pair.pipe().set_loss_percent(0);
  ASSERT_TRUE(pair.client().transport->send(bytes_of("from client")));
  ASSERT_TRUE(pair.server().transport->send(bytes_of("from server")));
  ASSERT_TRUE(test::wait_until(
      [&] { return !pair.server().received_copy().empty() && !pair.client().received_copy().empty(); }));
  EXPECT_EQ(pair.server().received_copy(), std::vector<std::string>{"from client"});
  EXPECT_EQ(pair.client().received_copy(), std::vector<std::string>{"from server"});

  // Every handshake datagram fits the MTU.
  EXPECT_LE(pair.pipe().stats(Side::A).largest, kDtlsMtu);
  EXPECT_LE(pair.pipe().stats(Side::B).largest, kDtlsMtu);
  EXPECT_EQ(pair.client().closed_events, 0);
  EXPECT_EQ(pair.server().closed_events, 0);
}

INSTANTIATE_TEST_SUITE_P(Loss, DtlsHandshake,
                         testing::Values(LossCase{"lossless", 0, 1}, LossCase{"loss20_seed7", 20, 7},
                                         LossCase{"loss20_seed11", 20, 11}, LossCase{"loss35_seed3", 35, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 5764 §4.1.1: the client's hello offers use_srtp with AES-128-GCM
// (0x0007) then AES128_CM_SHA1_80 (0x0001) and no MKI; the server's hello
// selects AES-128-GCM. pion v3 and werift refuse a handshake without it.
TEST(DtlsSrtp, ClientOffersAndServerSelectsAProtectionProfile) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  const auto offered = bytes_of(std::string_view("\x00\x0e\x00\x07\x00\x04\x00\x07\x00\x01\x00", 11));
  const auto selected = bytes_of(std::string_view("\x00\x0e\x00\x05\x00\x02\x00\x07\x00", 9));
  EXPECT_TRUE(pair.client().sent_contains(offered));
  EXPECT_TRUE(pair.server().sent_contains(selected));
  EXPECT_FALSE(pair.client().sent_contains(selected));
  EXPECT_FALSE(pair.server().sent_contains(offered));
}

TEST(DtlsFingerprint, LowerCaseFingerprintIsAccepted) {
  DtlsPair pair({.pipe = {}, .lower_case_fingerprints = true});
  pair.start();
  EXPECT_TRUE(pair.wait_connected());
}

struct ImpostorCase {
  const char* name;
  bool client_impostor;
  bool server_impostor;
};

class DtlsImpostor : public testing::TestWithParam<ImpostorCase> {};

TEST_P(DtlsImpostor, CertificateThatDoesNotMatchTheFingerprintIsRefused) {
  const ImpostorCase& c = GetParam();
  DtlsPair pair({.pipe = {}, .client_impostor = c.client_impostor, .server_impostor = c.server_impostor});
  pair.start();
  // The side that sees the impostor fails with a reason naming the mismatch;
  // neither side ever reports a connection.
  Endpoint& checker = c.server_impostor ? pair.client() : pair.server();
  ASSERT_TRUE(test::wait_until([&] { return checker.closed_events > 0; }));
  EXPECT_EQ(checker.transport->state(), DtlsState::Failed);
  EXPECT_NE(checker.reason().find("does not match the fingerprint"), std::string::npos) << checker.reason();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pair.client().connected && pair.server().connected);
  EXPECT_FALSE(checker.connected);
  EXPECT_FALSE(checker.transport->send(bytes_of("x")));
}

INSTANTIATE_TEST_SUITE_P(Sides, DtlsImpostor,
                         testing::Values(ImpostorCase{"server_impostor", false, true},
                                         ImpostorCase{"client_impostor", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DtlsClose, CloseNotifyReachesThePeer) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  pair.executor().run([&] { pair.client().transport->close(); });
  ASSERT_TRUE(test::wait_until([&] { return pair.server().closed_events > 0; }));
  EXPECT_EQ(pair.server().transport->state(), DtlsState::Closed);
  EXPECT_NE(pair.server().reason().find("peer closed"), std::string::npos);
  EXPECT_EQ(pair.client().transport->state(), DtlsState::Closed);
  EXPECT_EQ(pair.client().closed_events, 0) << "a local close reports nothing";
  EXPECT_FALSE(pair.client().transport->send(bytes_of("late")));
  // Closing twice is harmless.
  pair.executor().run([&] { pair.client().transport->close(); });
}

TEST(DtlsTimeout, HandshakeWithoutAnswerFailsAtTheLimit) {
  DtlsPair pair({.pipe = {}, .handshake_timeout = std::chrono::milliseconds(800)});
  pair.pipe().set_cut(true);
  const auto started = std::chrono::steady_clock::now();
  pair.start();
  ASSERT_TRUE(test::wait_until([&] { return pair.client().closed_events > 0; }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
  EXPECT_EQ(pair.client().transport->state(), DtlsState::Failed);
  EXPECT_NE(pair.client().reason().find("timed out"), std::string::npos) << pair.client().reason();
  // The client retransmitted its flight while waiting.
  EXPECT_GE(pair.pipe().stats(Side::A).sent, 2u);
}

TEST(DtlsInput, DatagramsThatAreNotDtlsAreIgnored) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  // STUN (first byte 0..3), RTP (128..191) and empty datagrams.
  const std::vector<std::vector<std::byte>> others = {
      {}, {std::byte{0x00}, std::byte{0x01}}, {std::byte{0x80}, std::byte{0x00}}, {std::byte{0xff}}};
  pair.executor().run([&] {
    for (const auto& d : others) {
      pair.server().transport->receive(d);
    }
  });
  EXPECT_EQ(pair.server().transport->state(), DtlsState::Connected);
  ASSERT_TRUE(pair.client().transport->send(bytes_of("still fine")));
  EXPECT_TRUE(test::wait_until([&] { return pair.server().received_copy().size() == 1; }));
}

// A protected record with the right epoch and a sequence number ahead of the
// window, whose body cannot hold the cipher's nonce and tag (AES-128-GCM
// here: 24 bytes), or that does not authenticate. Anyone who learns the
// path's addresses can send these; each must be discarded, and a genuine
// record in the same datagram still read.
std::vector<std::byte> forged_record(std::uint8_t content_type, std::size_t body_size) {
  std::vector<std::byte> record{std::byte{content_type}, std::byte{0xfe}, std::byte{0xfd}, std::byte{0x00},
                                std::byte{0x01},         std::byte{0x00}, std::byte{0x00}, std::byte{0x00},
                                std::byte{0x03},         std::byte{0x30}, std::byte{0x00}};
  record.push_back(static_cast<std::byte>(body_size >> 8));
  record.push_back(static_cast<std::byte>(body_size & 0xff));
  for (std::size_t i = 0; i < body_size; ++i) {
    record.push_back(static_cast<std::byte>(0xa5 ^ i));
  }
  return record;
}

TEST(DtlsInput, ForgedProtectedRecordsAreDiscarded) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  std::vector<std::vector<std::byte>> forged;
  for (const std::uint8_t type : {21, 22, 23}) {  // alert, handshake, application data
    for (const std::size_t size : {1, 8, 15, 16, 23, 24, 40}) {
      forged.push_back(forged_record(type, size));
    }
  }
  for (Endpoint* target : {&pair.server(), &pair.client()}) {
    Endpoint& sender = target == &pair.server() ? pair.client() : pair.server();
    pair.executor().run([&] {
      for (const auto& datagram : forged) {
        target->transport->receive(datagram);
      }
    });
    EXPECT_EQ(target->transport->state(), DtlsState::Connected);

    // A genuine record behind a forged one in the same datagram.
    pair.pipe().set_cut(true);
    ASSERT_TRUE(sender.transport->send(bytes_of("behind a forged record")));
    std::vector<std::byte> datagram = forged_record(23, 8);
    {
      std::lock_guard lock(sender.mutex);
      datagram.insert(datagram.end(), sender.sent.back().begin(), sender.sent.back().end());
    }
    pair.pipe().set_cut(false);
    pair.executor().run([&] { target->transport->receive(datagram); });
    EXPECT_TRUE(test::wait_until([&] { return target->received_copy().size() == 1; }));
    EXPECT_EQ(target->received_copy(), std::vector<std::string>{"behind a forged record"});
    EXPECT_EQ(target->transport->state(), DtlsState::Connected);
    EXPECT_EQ(target->closed_events, 0) << target->reason();
  }
}

TEST(DtlsSend, FailsBeforeTheHandshake) {
  DtlsPair pair;
  auto status = pair.client().transport->send(bytes_of("early"));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("not connected"), std::string::npos);
}

// One DTLS record as a test sees it: content type, epoch and, for a
// plaintext handshake record, the handshake message type (0 otherwise).
struct RecordShape {
  unsigned type = 0;
  unsigned epoch = 0;
  unsigned message = 0;
  bool operator==(const RecordShape&) const = default;
};

void PrintTo(const RecordShape& record, std::ostream* out) {
  *out << "type " << record.type << " epoch " << record.epoch << " message " << record.message;
}

// The records of one datagram (RFC 6347 §4.1 headers: type, version, epoch,
// sequence number, length); nullopt when the datagram is not whole records.
std::optional<std::vector<RecordShape>> record_shapes(std::span<const std::byte> datagram) {
  constexpr std::size_t kHeader = 13;
  auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(datagram[i]); };
  std::vector<RecordShape> out;
  std::size_t offset = 0;
  while (offset + kHeader <= datagram.size()) {
    const std::size_t length = (byte(offset + 11) << 8) | byte(offset + 12);
    if (offset + kHeader + length > datagram.size()) {
      return std::nullopt;
    }
    RecordShape shape{.type = byte(offset), .epoch = (byte(offset + 3) << 8) | byte(offset + 4)};
    if (shape.type == 22 && shape.epoch == 0 && length > 0) {
      shape.message = byte(offset + kHeader);
    }
    out.push_back(shape);
    offset += kHeader + length;
  }
  if (offset != datagram.size()) {
    return std::nullopt;
  }
  return out;
}

using Flight = std::vector<RecordShape>;
constexpr unsigned kHandshake = 22;
constexpr unsigned kChangeCipherSpec = 20;
const Flight kClientHello{{kHandshake, 0, 1}};
const Flight kClientFinish{{kHandshake, 0, 11},  // Certificate
                           {kHandshake, 0, 16},  // ClientKeyExchange
                           {kHandshake, 0, 15},  // CertificateVerify
                           {kChangeCipherSpec, 0, 0},
                           {kHandshake, 1, 0}};  // Finished, encrypted
const Flight kServerHello{{kHandshake, 0, 2},    // ServerHello
                          {kHandshake, 0, 11},   // Certificate
                          {kHandshake, 0, 12},   // ServerKeyExchange
                          {kHandshake, 0, 13},   // CertificateRequest
                          {kHandshake, 0, 14}};  // ServerHelloDone
const Flight kServerFinish{{kChangeCipherSpec, 0, 0}, {kHandshake, 1, 0}};

// The distinct record layouts of the datagrams an endpoint sent, in order of
// first appearance (a retransmission repeats a flight's layout).
std::vector<Flight> sent_flights(Endpoint& endpoint) {
  std::vector<Flight> seen;
  std::lock_guard lock(endpoint.mutex);
  for (const auto& datagram : endpoint.sent) {
    auto shapes = record_shapes(datagram);
    EXPECT_TRUE(shapes) << "a datagram of " << datagram.size() << " bytes is not whole records";
    if (shapes && std::find(seen.begin(), seen.end(), *shapes) == seen.end()) {
      seen.push_back(*shapes);
    }
  }
  return seen;
}

struct FlightCase {
  const char* name;
  // The first transmission of these flights is lost.
  std::vector<Flight> lost_once;
};

class DtlsFlights : public testing::TestWithParam<FlightCase> {};

// Each handshake flight leaves in a single datagram, its retransmissions
// too, and a retransmitted last flight (sent again when the peer repeats its
// Finished). A flight of five records in five datagrams would arrive whole
// with probability (1 - p)^5 (1/32 at 50 % loss) instead of 1 - p; OpenSSL
// writes the first transmission of a flight in one piece but retransmits it
// one record per write.
TEST_P(DtlsFlights, EachFlightIsOneDatagram) {
  auto lost = std::make_shared<std::vector<Flight>>(GetParam().lost_once);
  auto mutex = std::make_shared<std::mutex>();
  PairOptions options;
  options.drop = [lost, mutex](Side, std::span<const std::byte> datagram) {
    auto shapes = record_shapes(datagram);
    std::lock_guard lock(*mutex);
    auto it = shapes ? std::find(lost->begin(), lost->end(), *shapes) : lost->end();
    if (it == lost->end()) {
      return false;
    }
    lost->erase(it);
    return true;
  };
  DtlsPair pair(std::move(options));
  pair.start();
  ASSERT_TRUE(pair.wait_connected());
  // The client learns of a lost last flight only from its own retransmission.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(*mutex);
    return lost->empty();
  }));
  EXPECT_EQ(sent_flights(pair.client()), (std::vector<Flight>{kClientHello, kClientFinish}));
  EXPECT_EQ(sent_flights(pair.server()), (std::vector<Flight>{kServerHello, kServerFinish}));
}

INSTANTIATE_TEST_SUITE_P(Loss, DtlsFlights,
                         testing::Values(FlightCase{"lossless", {}},
                                         FlightCase{"every_flight_lost_once",
                                                    {kClientHello, kServerHello, kClientFinish, kServerFinish}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc::dtls
