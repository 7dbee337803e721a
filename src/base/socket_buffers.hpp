// Larger kernel buffers for a UDP socket. The defaults (about 208 KiB) drop
// bursts of small datagrams within milliseconds. Best effort: the kernel caps
// the request at net.core.rmem_max / wmem_max, and a socket that keeps its
// defaults still works.
#pragma once

#include <sys/socket.h>

namespace base {

inline void request_socket_buffers(int fd, int bytes) noexcept {
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    (void)::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes));
  }
}

}  // namespace base
