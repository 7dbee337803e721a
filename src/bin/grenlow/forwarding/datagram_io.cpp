// recvmmsg with MSG_TRUNC, which reports each datagram's real length even when
// it did not fit (without it the kernel would cut it silently), and
// MSG_WAITFORONE, which waits for the first datagram only; sendmmsg.
#include "forwarding/datagram_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "os_error.hpp"

namespace grenlow {

namespace {

// The headers of one recvmmsg or sendmmsg call, each over its own one-entry
// vector. Only the entries in use are written: a batch is often a single
// datagram, and the whole arrays are 2.5 KB.
struct MessageBatch {
  std::array<iovec, kDatagramBatch> vectors;
  std::array<mmsghdr, kDatagramBatch> headers;

  void set(std::size_t i, void* data, std::size_t size) {
    vectors[i] = {.iov_base = data, .iov_len = size};
    headers[i] = {};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
};

}  // namespace

base::Result<base::UniqueFd> duplicate_socket(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return tl::unexpected(last_os_error());
  }
  return base::UniqueFd(copy);
}

base::Result<std::size_t> receive_datagrams(int fd, std::span<std::vector<std::byte>> buffers,
                                            std::span<std::size_t> lengths) {
  const std::size_t count = std::min({buffers.size(), lengths.size(), kDatagramBatch});
  MessageBatch batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch.set(i, buffers[i].data(), buffers[i].size());
  }
  while (true) {
    const int n =
        ::recvmmsg(fd, batch.headers.data(), static_cast<unsigned>(count), MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (n >= 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        lengths[i] = batch.headers[i].msg_len;
      }
      return static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return 0;  // the receive time-out passed
    }
    if (error != EINTR) {
      return tl::unexpected(os_error(error));
    }
  }
}

base::Result<std::size_t> send_datagrams(int fd, std::span<const std::span<const std::byte>> datagrams) {
  const std::size_t count = std::min(datagrams.size(), kDatagramBatch);
  MessageBatch batch;
  for (std::size_t i = 0; i < count; ++i) {
    // sendmmsg does not write through iov_base; the type is the C API's.
    batch.set(i, const_cast<std::byte*>(datagrams[i].data()), datagrams[i].size());
  }
  while (true) {
    const int n = ::sendmmsg(fd, batch.headers.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    const int error = n == 0 ? EAGAIN : errno;
    if (error != EINTR) {
      return tl::unexpected(os_error(error));
    }
  }
}

}  // namespace grenlow
