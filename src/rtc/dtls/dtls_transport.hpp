// DTLS 1.2 over the ICE datagram path (RFC 8842), on OpenSSL.
//
// Threads: start, receive, close and every callback but send_datagram run on
// the executor thread. send may be called from any thread (SCTP writes from
// the sending thread and from its timer thread); the SSL object is guarded by
// a mutex. send() calls send_datagram after releasing it; the handshake and
// the records a read answers with are sent while it is held, so
// send_datagram must not call back into the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc::dtls {

class Certificate;

// Largest handshake datagram: flights (the certificates above all) are
// fragmented to fit a 1280-byte path with room for UDP, IP and TURN framing.
// Records carry what the layer above hands over, one record per datagram;
// SCTP sizes its packets for that (sctp_tuning.hpp).
inline constexpr std::size_t kDtlsMtu = 1200;
// Bytes a DTLS 1.2 AEAD record adds to its payload: 13 header, 8 explicit
// nonce, 16 tag (AES-GCM; ChaCha20-Poly1305 needs 8 fewer).
inline constexpr std::size_t kDtlsRecordOverhead = 37;
inline constexpr std::chrono::milliseconds kDtlsHandshakeTimeout{30000};

enum class DtlsState { New, Connecting, Connected, Closed, Failed };

struct DtlsConfig {
  boost::asio::io_context* executor = nullptr;
  std::shared_ptr<const Certificate> certificate;
  bool client = false;
  // The peer's a=fingerprint:sha-256 value; its certificate must match it.
  std::string remote_fingerprint_sha256;
  std::chrono::milliseconds handshake_timeout = kDtlsHandshakeTimeout;
};

struct DtlsCallbacks {
  // One outgoing datagram. Any thread, with or without the transport's lock.
  std::function<void(std::span<const std::byte>)> send_datagram;
  // The handshake finished and the peer's certificate matched.
  std::function<void()> on_connected;
  // One decrypted record.
  std::function<void(std::span<const std::byte>)> on_data;
  // The transport ended on its own: Closed when the peer sent close_notify,
  // Failed with a reason otherwise. Not called for a local close().
  std::function<void(DtlsState, const std::string& reason)> on_closed;
};

class DtlsTransport {
 public:
  DtlsTransport() = default;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;
  virtual ~DtlsTransport() = default;

  [[nodiscard]] static base::Result<std::shared_ptr<DtlsTransport>> create(DtlsConfig config, DtlsCallbacks callbacks);

  // Starts the handshake timer; the client sends its ClientHello.
  virtual void start() = 0;
  // One datagram from the peer. Datagrams that are not DTLS are ignored.
  virtual void receive(std::span<const std::byte> datagram) = 0;
  // Encrypts one record for the peer. Any thread.
  [[nodiscard]] virtual base::Status send(std::span<const std::byte> data) = 0;
  // Sends close_notify (when connected) and stops. Idempotent.
  virtual void close() = 0;
  [[nodiscard]] virtual DtlsState state() const = 0;
};

}  // namespace rtc::dtls
