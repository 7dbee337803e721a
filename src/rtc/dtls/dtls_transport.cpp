// DTLS 1.2 over the ICE datagram path, on OpenSSL with a datagram BIO.
#include "dtls/dtls_transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <mutex>
#include <vector>

#include "base/c_ptr.hpp"
#include "dtls/certificate.hpp"
#include "dtls/datagram_bio.hpp"
#include "dtls/openssl_error.hpp"
#include "dtls/record_filter.hpp"
#include "log.hpp"

namespace rtc::dtls {

namespace {

namespace net = boost::asio;

using SslCtxPtr = base::CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = base::CPtr<SSL, SSL_free>;
using BioPtr = base::CPtr<BIO, BIO_free>;

// AEAD suites only, ECDSA first (our certificate), RSA for peers that use it.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "X25519:P-256:P-384";

// RFC 5764 §4.1.1 use_srtp. We carry no media and never derive SRTP keys,
// but pion v3 and werift end the connection when the handshake chose no
// protection profile, and browsers offer the extension on every connection.
// So the client offers these and the server selects the first of them that
// the client offered.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Handshake retransmission: start at 400 ms (OpenSSL's 1 s is slow for a
// first flight lost on a fresh path), double, cap at 4 s so that several
// attempts fit into the handshake time limit.
constexpr unsigned int kInitialRetransmitUs = 400'000;
constexpr unsigned int kMaxRetransmitUs = 4'000'000;

// The largest DTLS record plaintext (RFC 6347 §4.1, 2^14).
constexpr std::size_t kMaxRecordPlaintext = 16384;

// What every protected record carries besides its plaintext. Our suites are
// all AEAD: AES-GCM with an 8-byte explicit nonce and a 16-byte tag (RFC
// 5288), ChaCha20-Poly1305 with the tag alone (RFC 7905).
std::size_t protected_record_overhead(const SSL_CIPHER* cipher) {
  constexpr std::size_t kTag = 16;
  constexpr std::size_t kGcmExplicitNonce = 8;
  if (cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) {
    return kTag;
  }
  return kGcmExplicitNonce + kTag;
}

unsigned int retransmit_timer(SSL* /*ssl*/, unsigned int previous_us) {
  if (previous_us == 0) {
    return kInitialRetransmitUs;
  }
  return std::min(previous_us * 2, kMaxRetransmitUs);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 7983 §7: first byte 20..63 is DTLS.
bool is_dtls(std::span<const std::byte> datagram) {
  if (datagram.empty()) {
    return false;
  }
  const auto first = std::to_integer<unsigned>(datagram[0]);
  return first >= 20 && first <= 63;
}

class DtlsTransportImpl final : public DtlsTransport, public std::enable_shared_from_this<DtlsTransportImpl> {
 public:
  DtlsTransportImpl(DtlsConfig config, DtlsCallbacks callbacks)
      : config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        retransmit_timer_(*config_.executor),
        deadline_timer_(*config_.executor),
        read_buffer_(kMaxRecordPlaintext),
        log_(stack_logger()) {}

  ~DtlsTransportImpl() override = default;

  [[nodiscard]] base::Status init();

  void start() override;
  void receive(std::span<const std::byte> datagram) override;
  [[nodiscard]] base::Status send(std::span<const std::byte> data) override;
  void close() override;
  [[nodiscard]] DtlsState state() const override { return state_.load(std::memory_order_acquire); }

  // Called by OpenSSL during the handshake with the peer's leaf certificate.
  static int verify_peer(X509_STORE_CTX* store, void* arg);

 private:
  static void write_datagram(void* context, std::span<const std::byte> datagram) {
    static_cast<DtlsTransportImpl*>(context)->callbacks_.send_datagram(datagram);
  }

  // Runs one handshake step under the lock. Returns a failure text or empty.
  [[nodiscard]] std::string handshake_step_locked(bool& connected);
  void begin_handshake();
  void read_records();
  void arm_retransmit_timer();
  void on_retransmit_timer();
  void fail(std::string reason);
  void stop_timers();

  DtlsConfig config_;
  DtlsCallbacks callbacks_;
  SslCtxPtr ctx_;
  DatagramIo io_;  // before ssl_: the BIO inside ssl_ points at it
  SslPtr ssl_;
  // Guards ssl_ and io_: SSL objects are not thread-safe, and send() runs on
  // SCTP's threads while receive() runs on the executor.
  std::mutex mutex_;
  std::atomic<DtlsState> state_{DtlsState::New};
  bool handshake_begun_ = false;  // executor only
  std::string verify_failure_;    // set during a handshake step, under the lock
  net::steady_timer retransmit_timer_;
  net::steady_timer deadline_timer_;
  std::vector<std::byte> read_buffer_;   // executor only
  std::size_t protected_overhead_ = 0;   // set when connected, under the lock
  std::vector<std::byte> kept_records_;  // executor only
  std::shared_ptr<spdlog::logger> log_;
};

int DtlsTransportImpl::verify_peer(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl == nullptr ? nullptr : static_cast<DtlsTransportImpl*>(SSL_get_app_data(ssl));
  X509* peer = X509_STORE_CTX_get0_cert(store);
  if (self == nullptr || peer == nullptr) {
    return 0;
  }
  // Self-signed certificates are the norm in WebRTC: the only check that
  // matters is the fingerprint from the signaled description (RFC 8122 §5).
  auto fingerprint = fingerprint_sha256(peer);
  if (!fingerprint) {
    self->verify_failure_ = "cannot compute the peer certificate's fingerprint: " + fingerprint.error().text();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (self->config_.remote_fingerprint_sha256.empty() ||
      !equal_ignoring_case(*fingerprint, self->config_.remote_fingerprint_sha256)) {
    self->verify_failure_ = "the peer's certificate (sha-256 " + *fingerprint +
                            ") does not match the fingerprint of the remote description";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

base::Status DtlsTransportImpl::init() {
  if (config_.executor == nullptr || !config_.certificate || !callbacks_.send_datagram) {
    return base::fail("DTLS transport needs an executor, a certificate and a datagram sink");
  }
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) {
    return base::fail("creating the DTLS context", openssl_error());
  }
  SSL_CTX* ctx = ctx_.get();
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return base::fail("restricting the context to DTLS 1.2", openssl_error());
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::fail("choosing the cipher suites", openssl_error());
  }
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) {  // 0 is success here
    return base::fail("choosing the SRTP protection profiles", openssl_error());
  }
  if (SSL_CTX_use_certificate(ctx, config_.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, config_.certificate->private_key()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::fail("loading the certificate", openssl_error());
  }
  // Both sides present certificates (RFC 8827 §6.5); ours checks the
  // fingerprint only.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransportImpl::verify_peer, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) {
    return base::fail("creating the DTLS session", openssl_error());
  }
  SSL_set_app_data(ssl_.get(), this);

  io_.write = &DtlsTransportImpl::write_datagram;
  io_.write_context = this;
  auto bio = make_datagram_bio(&io_);
  if (!bio) {
    return tl::unexpected(bio.error());
  }
  SSL_set_bio(ssl_.get(), *bio, *bio);  // the SSL object owns the BIO now

  SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_.get(), static_cast<long>(kDtlsMtu));
  DTLS_set_timer_cb(ssl_.get(), &retransmit_timer);
  if (config_.client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  return {};
}

void DtlsTransportImpl::start() {
  if (state() != DtlsState::New) {
    return;
  }
  begin_handshake();
  if (!config_.client) {
    return;  // the server waits for the ClientHello
  }
  bool connected = false;
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    failure = handshake_step_locked(connected);
  }
  if (!failure.empty()) {
    fail(std::move(failure));
    return;
  }
  arm_retransmit_timer();
}

void DtlsTransportImpl::begin_handshake() {
  if (handshake_begun_) {
    return;
  }
  handshake_begun_ = true;
  state_.store(DtlsState::Connecting, std::memory_order_release);
  deadline_timer_.expires_after(config_.handshake_timeout);
  deadline_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->state() != DtlsState::Connecting) {
      return;
    }
    self->fail(
        "DTLS handshake timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(self->config_.handshake_timeout).count()) +
        " s");
  });
}

std::string DtlsTransportImpl::handshake_step_locked(bool& connected) {
  ERR_clear_error();
  verify_failure_.clear();
  const CoalescedWrites coalesced(io_, kDtlsMtu);
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    // The verify callback has accepted the certificate; check once more that
    // there is one, so no path can skip the fingerprint.
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    auto fingerprint = fingerprint_sha256(peer);
    if (!fingerprint || !equal_ignoring_case(*fingerprint, config_.remote_fingerprint_sha256)) {
      return "the peer's certificate does not match the fingerprint of the remote description";
    }
    protected_overhead_ = protected_record_overhead(SSL_get_current_cipher(ssl_.get()));
    connected = true;
    return {};
  }
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    return {};
  }
  std::string reason = "DTLS handshake failed";
  if (!verify_failure_.empty()) {
    reason += ": " + verify_failure_;
  } else if (auto detail = openssl_error(); !detail.text().empty()) {
    reason += ": " + detail.text();
  }
  return reason;
}

void DtlsTransportImpl::receive(std::span<const std::byte> datagram) {
  auto self = shared_from_this();  // callbacks may drop the owner's reference
  const DtlsState current = state();
  if (current == DtlsState::Closed || current == DtlsState::Failed || !is_dtls(datagram)) {
    return;
  }
  if (current != DtlsState::Connected) {
    begin_handshake();  // a server learns of the handshake from the ClientHello
    bool connected = false;
    std::string failure;
    {
      std::lock_guard lock(mutex_);
      io_.pending_input = datagram;
      failure = handshake_step_locked(connected);
    }
    if (!failure.empty()) {
      fail(std::move(failure));
      return;
    }
    if (!connected) {
      arm_retransmit_timer();
      std::lock_guard lock(mutex_);
      io_.pending_input = {};
      return;
    }
    state_.store(DtlsState::Connected, std::memory_order_release);
    deadline_timer_.cancel();
    arm_retransmit_timer();
    if (log_->should_log(spdlog::level::debug)) {
      std::lock_guard lock(mutex_);
      const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
      log_->debug("DTLS connected as {} with {}, SRTP profile {}", config_.client ? "client" : "server",
                  SSL_get_cipher_name(ssl_.get()), profile != nullptr ? profile->name : "none");
    }
    if (callbacks_.on_connected) {
      callbacks_.on_connected();
    }
    if (state() != DtlsState::Connected) {
      return;
    }
  } else {
    std::lock_guard lock(mutex_);
    io_.pending_input = without_short_protected_records(datagram, protected_overhead_, kept_records_);
  }
  read_records();
}

void DtlsTransportImpl::read_records() {
  for (;;) {
    int result = 0;
    int error = SSL_ERROR_NONE;
    bool more = false;
    std::string detail;
    {
      std::lock_guard lock(mutex_);
      // A peer's repeated Finished makes OpenSSL send its last flight again.
      const CoalescedWrites coalesced(io_, kDtlsMtu);
      ERR_clear_error();
      result = SSL_read(ssl_.get(), read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      if (result > 0) {
        // Another record in this datagram, or the datagram not read yet:
        // otherwise the next SSL_read would only say "want read".
        more = SSL_has_pending(ssl_.get()) == 1 || !io_.pending_input.empty();
      } else {
        error = SSL_get_error(ssl_.get(), result);
        io_.pending_input = {};
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
          detail = openssl_error().text();
        }
      }
    }
    if (result > 0) {
      if (callbacks_.on_data) {
        callbacks_.on_data({read_buffer_.data(), static_cast<std::size_t>(result)});
      }
      if (!more || state() != DtlsState::Connected) {
        return;
      }
      continue;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      arm_retransmit_timer();
      return;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The peer sent close_notify.
      {
        std::lock_guard lock(mutex_);
        state_.store(DtlsState::Closed, std::memory_order_release);
      }
      stop_timers();
      log_->debug("DTLS closed by the peer");
      if (callbacks_.on_closed) {
        callbacks_.on_closed(DtlsState::Closed, "the peer closed DTLS");
      }
      return;
    }
    fail(detail.empty() ? "DTLS read failed" : "DTLS read failed: " + detail);
    return;
  }
}

base::Status DtlsTransportImpl::send(std::span<const std::byte> data) {
  if (data.empty()) {
    return {};
  }
  // The record is sealed under the lock and sent after it: the system call
  // (on a veth path it also runs the receiver's network stack) would
  // otherwise hold up the executor's reading of what arrives meanwhile.
  HeldDatagrams sealed;
  {
    std::lock_guard lock(mutex_);
    if (state() != DtlsState::Connected) {
      return base::fail("DTLS is not connected");
    }
    io_.held = &sealed;
    // No ERR_clear_error here (it shows in profiles): SSL_get_error is not
    // consulted, and a failure drains the queue into its report.
    const int result = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    io_.held = nullptr;
    if (result != static_cast<int>(data.size())) {
      return base::fail("DTLS write failed", openssl_error());
    }
  }
  sealed.send_all([this](std::span<const std::byte> datagram) { callbacks_.send_datagram(datagram); });
  return {};
}

void DtlsTransportImpl::close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    const DtlsState current = state();
    if (current == DtlsState::Closed || current == DtlsState::Failed) {
      return;
    }
    if (current == DtlsState::Connected) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());  // sends close_notify through the BIO
      ERR_clear_error();
    }
    state_.store(DtlsState::Closed, std::memory_order_release);
  }
  stop_timers();
}

void DtlsTransportImpl::arm_retransmit_timer() {
  timeval timeout{};
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = DTLSv1_get_timeout(ssl_.get(), &timeout) == 1;
  }
  if (!running) {
    retransmit_timer_.cancel();
    return;
  }
  retransmit_timer_.expires_after(std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec));
  retransmit_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto self = weak.lock()) {
      self->on_retransmit_timer();
    }
  });
}

void DtlsTransportImpl::on_retransmit_timer() {
  const DtlsState current = state();
  if (current != DtlsState::Connecting && current != DtlsState::Connected) {
    return;
  }
  int result = 0;
  std::string detail;
  {
    std::lock_guard lock(mutex_);
    // OpenSSL retransmits a flight one record per write.
    const CoalescedWrites coalesced(io_, kDtlsMtu);
    ERR_clear_error();
    result = DTLSv1_handle_timeout(ssl_.get());
    if (result < 0) {
      detail = openssl_error().text();
    }
  }
  if (result < 0) {
    fail(detail.empty() ? "DTLS retransmission failed" : "DTLS retransmission failed: " + detail);
    return;
  }
  arm_retransmit_timer();
}

void DtlsTransportImpl::fail(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    const DtlsState current = state();
    if (current == DtlsState::Closed || current == DtlsState::Failed) {
      return;
    }
    state_.store(DtlsState::Failed, std::memory_order_release);
  }
  stop_timers();
  log_->warn("DTLS failed: {}", reason);
  if (callbacks_.on_closed) {
    callbacks_.on_closed(DtlsState::Failed, reason);
  }
}

void DtlsTransportImpl::stop_timers() {
  retransmit_timer_.cancel();
  deadline_timer_.cancel();
}

}  // namespace

base::Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(DtlsConfig config, DtlsCallbacks callbacks) {
  auto transport = std::make_shared<DtlsTransportImpl>(std::move(config), std::move(callbacks));
  if (auto status = transport->init(); !status) {
    return base::fail("setting up DTLS", status.error());
  }
  return transport;
}

}  // namespace rtc::dtls
