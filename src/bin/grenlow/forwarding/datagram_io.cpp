// recv with MSG_TRUNC, which reports a datagram's real length even when it
// did not fit: without it the kernel would cut it silently.
#include "forwarding/datagram_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>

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

base::Result<std::optional<std::size_t>> receive_datagram(int fd, std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return std::nullopt;  // the receive time-out passed
    }
    if (error != EINTR) {
      return tl::unexpected(os_error(error));
    }
  }
}

base::Status send_datagram(int fd, std::span<const std::byte> datagram) {
  while (true) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) {
      return {};
    }
    const int error = errno;
    if (error != EINTR) {
      return tl::unexpected(os_error(error));
    }
  }
}

}  // namespace grenlow
