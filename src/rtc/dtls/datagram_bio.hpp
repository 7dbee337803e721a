// An OpenSSL BIO that carries DTLS datagrams without copying them into a
// memory buffer: a read hands out the one datagram that is pending, a write
// passes what OpenSSL wrote straight to a sink, one datagram per BIO write.
// OpenSSL sends a handshake flight's first transmission as one write, but
// its retransmissions as one write per record; while a CoalescedWrites is
// in scope, writes are packed into as few datagrams as the MTU allows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "dtls/held_datagrams.hpp"

typedef struct bio_st BIO;

namespace rtc::dtls {

struct DatagramIo {
  // The datagram the next read returns (then it is consumed).
  std::span<const std::byte> pending_input;
  // Receives each outgoing datagram.
  void (*write)(void* context, std::span<const std::byte> datagram) = nullptr;
  void* write_context = nullptr;
  // Non-zero while writes are coalesced: the largest datagram to build.
  std::size_t coalesce_limit = 0;
  std::vector<std::byte> coalesced;  // whole records not sent yet
  // While set, each datagram written is kept there instead, for the writer
  // to send once it has released its lock.
  HeldDatagrams* held = nullptr;
};

// Packs the records written to `io` while it lives into datagrams of at most
// `limit` bytes (a record that does not fit starts the next datagram), and
// sends them when it ends. Every record OpenSSL writes stays whole: RFC 6347
// §4.1.1 lets a datagram carry several records, and receivers read them all.
class CoalescedWrites {
 public:
  CoalescedWrites(DatagramIo& io, std::size_t limit) : io_(io) { io_.coalesce_limit = limit; }
  CoalescedWrites(const CoalescedWrites&) = delete;
  CoalescedWrites& operator=(const CoalescedWrites&) = delete;
  ~CoalescedWrites();

 private:
  DatagramIo& io_;
};

// A new BIO over `io`, which must outlive it. The caller owns the BIO until
// it hands it to SSL_set_bio.
[[nodiscard]] base::Result<BIO*> make_datagram_bio(DatagramIo* io);

}  // namespace rtc::dtls
