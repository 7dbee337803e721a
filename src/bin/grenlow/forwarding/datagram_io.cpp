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
  std::array<iovec, kDatagramBatch> vectors{};
  std::array<mmsghdr, kDatagramBatch> headers{};
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {.iov_base = buffers[i].data(), .iov_len = buffers[i].size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (true) {
    const int n = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (n >= 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        lengths[i] = headers[i].msg_len;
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
  std::array<iovec, kDatagramBatch> vectors{};
  std::array<mmsghdr, kDatagramBatch> headers{};
  for (std::size_t i = 0; i < count; ++i) {
    // sendmmsg does not write through iov_base; the type is the C API's.
    vectors[i] = {.iov_base = const_cast<std::byte*>(datagrams[i].data()), .iov_len = datagrams[i].size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (true) {
    const int n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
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
