// The blocking socket operations of the forwarding units, on a connected UDP
// socket (or a duplicate of it).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace grenlow {

// A new descriptor for the same socket (it shares the receive time-out).
[[nodiscard]] base::Result<base::UniqueFd> duplicate_socket(int fd);

// Receives one datagram into `buffer`, waiting as long as the socket's
// receive time-out allows. Gives its real length, or nothing when the wait
// timed out. A length over the buffer's size means the datagram did not fit:
// the buffer holds only its start, and the rest is lost.
[[nodiscard]] base::Result<std::optional<std::size_t>> receive_datagram(int fd, std::span<std::byte> buffer);

// Sends `datagram` as one datagram to the connected peer.
[[nodiscard]] base::Status send_datagram(int fd, std::span<const std::byte> datagram);

}  // namespace grenlow
