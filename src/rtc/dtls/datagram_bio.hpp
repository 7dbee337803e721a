// An OpenSSL BIO that carries DTLS datagrams without copying them into a
// memory buffer: a read hands out the one datagram that is pending, a write
// passes each record flight straight to a sink. OpenSSL's DTLS code writes
// one datagram per BIO write, so datagram boundaries are kept both ways.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.hpp"

typedef struct bio_st BIO;

namespace rtc::dtls {

struct DatagramIo {
  // The datagram the next read returns (then it is consumed).
  std::span<const std::byte> pending_input;
  // Receives each outgoing datagram.
  void (*write)(void* context, std::span<const std::byte> datagram) = nullptr;
  void* write_context = nullptr;
};

// A new BIO over `io`, which must outlive it. The caller owns the BIO until
// it hands it to SSL_set_bio.
[[nodiscard]] base::Result<BIO*> make_datagram_bio(DatagramIo* io);

}  // namespace rtc::dtls
