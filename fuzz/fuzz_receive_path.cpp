// Fuzzes the stack's receive path: what arrives on the ICE path of an
// established association, in process. The receiver is an Association as the
// peer connection runs it (DTLS server, SCTP, DCEP); the sender is a DTLS
// client with SCTP over it, put together here so that chosen bytes can be
// sent as encrypted records. The first byte picks what the rest is:
//   0: a datagram as it comes off the path (the DTLS record layer: garbage,
//      forged records, handshake and alert messages);
//   1: the chunks of an SCTP packet: the ports, the verification tag the
//      receiver expects and the checksum are filled in here, and the
//      sender's DTLS encrypts it, so usrsctp parses the chunks;
//   2: a message: two bytes of stream id, one byte that picks the PPID and
//      the ordering, then the payload, sent by the sender's SCTP (DCEP and
//      channel delivery).
// A pair that ended (an input aborted it, as a peer may) is replaced before
// the next input, and every few thousand inputs anyway, so channels that
// inputs opened do not pile up.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "dtls/certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "rtc/data_channel.hpp"
#include "sctp/crc32c.hpp"
#include "sctp/ppid.hpp"
#include "sctp/sctp_transport.hpp"
#include "test_support/executor_thread.hpp"
#include "transport/association.hpp"

namespace {

using namespace rtc;
using Bytes = std::vector<std::byte>;

constexpr std::size_t kInputsPerPair = 5000;
constexpr std::size_t kSctpHeaderSize = 12;
constexpr std::uint8_t kSctpInit = 1;
constexpr std::array<std::uint32_t, 8> kPpids{
    sctp::kPpidDcep,        sctp::kPpidString,        sctp::kPpidBinary,        sctp::kPpidStringEmpty,
    sctp::kPpidBinaryEmpty, sctp::kPpidBinaryPartial, sctp::kPpidStringPartial, 0};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_receive_path: %s\n", what);
  std::abort();
}

// What the callbacks of one pair report, from any thread.
struct Observed {
  std::atomic<bool> sender_up{false};
  std::atomic<bool> receiver_up{false};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::array<std::byte, 4> receiver_tag{};  // the verification tag the receiver expects
  bool have_tag = false;
};

// The pair's parts as the callbacks reach them: set once, before the first
// datagram, and never changed, so any thread may read them.
struct Links {
  std::weak_ptr<Association> receiver;
  std::weak_ptr<dtls::DtlsTransport> sender_dtls;
  std::weak_ptr<sctp::SctpTransport> sender_sctp;
};

class Pair {
 public:
  Pair(test::ExecutorThread& executor, const std::shared_ptr<const dtls::Certificate>& sender_cert,
       const std::shared_ptr<const dtls::Certificate>& receiver_cert)
      : executor_(executor), observed_(std::make_shared<Observed>()) {
    auto& context = executor_.context();
    std::weak_ptr<Observed> observed = observed_;
    auto links = std::make_shared<Links>();

    AssociationConfig config;
    config.executor = &context;
    config.certificate = receiver_cert;
    config.dtls_client = false;
    config.remote_fingerprint_sha256 = sender_cert->fingerprint_sha256();
    config.send_datagram = [links, &context](std::span<const std::byte> datagram) {
      boost::asio::post(context, [dtls = links->sender_dtls, bytes = Bytes(datagram.begin(), datagram.end())] {
        if (auto d = dtls.lock()) d->receive(bytes);
      });
    };
    config.on_state = [observed](AssociationState state, const std::string&) {
      auto o = observed.lock();
      if (!o) return;
      if (state == AssociationState::Connected) o->receiver_up = true;
      if (state == AssociationState::Failed || state == AssociationState::Closed) o->ended = true;
    };
    config.on_remote_channel = [](const std::shared_ptr<RTCDataChannel>& channel) {
      channel->on_event([](DataChannelEvent) {});
    };
    auto receiver = Association::create(std::move(config));
    if (!receiver) fail("the receiving association could not be made");
    receiver_ = *receiver;

    dtls::DtlsCallbacks dtls_callbacks;
    dtls_callbacks.send_datagram = [links, &context](std::span<const std::byte> datagram) {
      boost::asio::post(context, [receiver = links->receiver, bytes = Bytes(datagram.begin(), datagram.end())] {
        if (auto r = receiver.lock()) r->receive_datagram(bytes);
      });
    };
    dtls_callbacks.on_connected = [links, observed] {
      auto sctp = links->sender_sctp.lock();
      if (!sctp || !sctp->connect()) {
        if (auto o = observed.lock()) o->ended = true;
      }
    };
    dtls_callbacks.on_data = [links](std::span<const std::byte> packet) {
      if (auto sctp = links->sender_sctp.lock()) sctp->receive_packet(packet);
    };
    dtls_callbacks.on_closed = [observed](dtls::DtlsState, const std::string&) {
      if (auto o = observed.lock()) o->ended = true;
    };
    auto dtls = dtls::DtlsTransport::create({.executor = &context,
                                             .certificate = sender_cert,
                                             .client = true,
                                             .remote_fingerprint_sha256 = receiver_cert->fingerprint_sha256()},
                                            std::move(dtls_callbacks));
    if (!dtls) fail("the sending DTLS transport could not be made");
    sender_dtls_ = *dtls;

    sctp::SctpCallbacks sctp_callbacks;
    sctp_callbacks.send_packet = [observed, links](std::span<const std::byte> packet) -> base::Status {
      auto o = observed.lock();
      if (o && packet.size() > kSctpHeaderSize && std::to_integer<std::uint8_t>(packet[kSctpHeaderSize]) != kSctpInit) {
        std::lock_guard lock(o->mutex);
        std::memcpy(o->receiver_tag.data(), packet.data() + 4, 4);
        o->have_tag = true;
      }
      if (auto d = links->sender_dtls.lock()) return d->send(packet);
      return base::fail("DTLS is gone");
    };
    sctp_callbacks.on_connected = [observed](std::uint16_t, std::uint16_t) {
      if (auto o = observed.lock()) o->sender_up = true;
    };
    sctp_callbacks.on_message = [](std::uint16_t, std::uint32_t, const std::vector<std::byte>&) {};
    sctp_callbacks.on_stream_reset = [](std::span<const std::uint16_t>, bool) {};
    sctp_callbacks.on_sender_dry = [] {};
    sctp_callbacks.on_closed = [observed](bool, const std::string&) {
      if (auto o = observed.lock()) o->ended = true;
    };
    sctp::SctpConfig sctp_config;
    sctp_config.executor = &context;
    auto sctp = sctp::SctpTransport::create(sctp_config, std::move(sctp_callbacks));
    if (!sctp) fail("the sending SCTP transport could not be made");
    sender_sctp_ = *sctp;
    *links = Links{receiver_, sender_dtls_, sender_sctp_};
  }

  ~Pair() {
    executor_.run([this] {
      sender_sctp_->close();
      sender_dtls_->close();
      receiver_.reset();
      sender_sctp_.reset();
      sender_dtls_.reset();
    });
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Handshakes DTLS and SCTP; false when the pair did not come up.
  bool connect() {
    executor_.run([this] {
      receiver_->start();
      sender_dtls_->start();
    });
    return test::wait_until([this] {
      std::lock_guard lock(observed_->mutex);
      return observed_->sender_up && observed_->receiver_up && observed_->have_tag;
    });
  }

  [[nodiscard]] bool ended() const { return observed_->ended; }

  void datagram(std::span<const std::byte> bytes) {
    run([this, bytes] { receiver_->receive_datagram(bytes); });
  }

  void packet(std::span<const std::byte> chunks) {
    if (!sctp::hardware_crc32c_available()) return;  // the receiver checks in hardware only
    Bytes packet(kSctpHeaderSize + chunks.size());
    const std::array<std::byte, 4> ports{std::byte{0x13}, std::byte{0x88}, std::byte{0x13}, std::byte{0x88}};
    std::memcpy(packet.data(), ports.data(), ports.size());
    {
      std::lock_guard lock(observed_->mutex);
      std::memcpy(packet.data() + 4, observed_->receiver_tag.data(), 4);
    }
    if (!chunks.empty()) std::memcpy(packet.data() + kSctpHeaderSize, chunks.data(), chunks.size());
    sctp::write_sctp_checksum(packet);
    (void)sender_dtls_->send(packet);
    settle();
  }

  void message(std::span<const std::byte> input) {
    if (input.size() < 4) return;  // stream id, PPID byte, at least one payload byte (SCTP sends none empty)
    const auto stream =
        static_cast<std::uint16_t>(std::to_integer<unsigned>(input[0]) << 8 | std::to_integer<unsigned>(input[1]));
    const auto pick = std::to_integer<std::uint8_t>(input[2]);
    sctp::SendOptions options;
    options.unordered = (pick & 0x80) != 0;
    (void)sender_sctp_->send(stream, kPpids[pick % kPpids.size()], input.subspan(3), options, nullptr);
    settle();
  }

 private:
  void run(std::function<void()> task) {
    if (!executor_.run(std::move(task))) fail("the executor did not finish an input in time");
  }
  // Lets what the input caused reach the receiver and its answers come back.
  void settle() {
    for (int i = 0; i < 3; ++i) run([] {});
  }

  test::ExecutorThread& executor_;
  std::shared_ptr<Observed> observed_;
  std::shared_ptr<Association> receiver_;
  std::shared_ptr<dtls::DtlsTransport> sender_dtls_;
  std::shared_ptr<sctp::SctpTransport> sender_sctp_;
};

struct Harness {
  test::ExecutorThread executor;
  std::shared_ptr<const dtls::Certificate> sender_cert;
  std::shared_ptr<const dtls::Certificate> receiver_cert;
  std::unique_ptr<Pair> pair;
  std::size_t inputs = 0;

  Harness() {
    auto a = dtls::Certificate::generate();
    auto b = dtls::Certificate::generate();
    if (!a || !b) fail("no certificates");
    sender_cert = *a;
    receiver_cert = *b;
  }

  Pair& ready() {
    if (pair && !pair->ended() && inputs < kInputsPerPair) return *pair;
    pair.reset();
    inputs = 0;
    // A handshake can fail on a loaded machine's timers; a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      pair = std::make_unique<Pair>(executor, sender_cert, receiver_cert);
      if (pair->connect()) return *pair;
      pair.reset();
    }
    fail("the association did not come up");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: the executor thread and usrsctp outlive the last input.
  static auto* harness = new Harness;
  if (size == 0) return 0;
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  Pair& pair = harness->ready();
  ++harness->inputs;
  switch (data[0] % 3) {
    case 0:
      pair.datagram(rest);
      break;
    case 1:
      pair.packet(rest);
      break;
    default:
      pair.message(rest);
      break;
  }
  return 0;
}
