// An OpenSSL BIO that carries DTLS datagrams without an intermediate buffer.
#include "dtls/datagram_bio.hpp"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/c_ptr.hpp"
#include "dtls/openssl_error.hpp"

namespace rtc::dtls {

namespace {

using BioMethodPtr = base::CPtr<BIO_METHOD, BIO_meth_free>;

DatagramIo* io_of(BIO* bio) {
  return static_cast<DatagramIo*>(BIO_get_data(bio));
}

void send_coalesced(DatagramIo& io) {
  if (!io.coalesced.empty()) {
    io.write(io.write_context, io.coalesced);
    io.coalesced.clear();
  }
}

int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  DatagramIo* io = io_of(bio);
  if (io == nullptr || io->write == nullptr || length < 0) {
    return -1;
  }
  const std::span<const std::byte> records{reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(length)};
  if (io->held != nullptr) {
    io->held->add(records);
    return length;
  }
  if (io->coalesce_limit == 0) {
    io->write(io->write_context, records);
    return length;
  }
  if (io->coalesced.size() + records.size() > io->coalesce_limit) {
    send_coalesced(*io);
  }
  io->coalesced.insert(io->coalesced.end(), records.begin(), records.end());
  return length;
}

int bio_read(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  DatagramIo* io = io_of(bio);
  if (io == nullptr || io->pending_input.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // Datagram semantics: one read takes the whole datagram; a shorter buffer
  // truncates it (OpenSSL's DTLS buffer holds a full record set).
  const std::size_t n = std::min(io->pending_input.size(), static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(data, io->pending_input.data(), n);
  io->pending_input = {};
  return static_cast<int>(n);
}

long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      // The MTU is set on the SSL object (SSL_OP_NO_QUERY_MTU); there is no
      // kernel socket to ask.
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

// One method table for the process, made on first use (thread-safe static).
const BIO_METHOD* datagram_method() {
  static const BioMethodPtr method = [] {
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "grenlow datagram"));
    if (m && BIO_meth_set_write(m.get(), bio_write) == 1 && BIO_meth_set_read(m.get(), bio_read) == 1 &&
        BIO_meth_set_ctrl(m.get(), bio_ctrl) == 1 && BIO_meth_set_create(m.get(), bio_create) == 1 &&
        BIO_meth_set_destroy(m.get(), bio_destroy) == 1) {
      return m;
    }
    return BioMethodPtr();
  }();
  return method.get();
}

}  // namespace

CoalescedWrites::~CoalescedWrites() {
  io_.coalesce_limit = 0;
  if (io_.write != nullptr) {
    send_coalesced(io_);
  }
  io_.coalesced.clear();
}

base::Result<BIO*> make_datagram_bio(DatagramIo* io) {
  const BIO_METHOD* method = datagram_method();
  if (method == nullptr) {
    return base::fail("creating the datagram BIO method", openssl_error());
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    return base::fail("creating the datagram BIO", openssl_error());
  }
  BIO_set_data(bio, io);
  return bio;
}

}  // namespace rtc::dtls
