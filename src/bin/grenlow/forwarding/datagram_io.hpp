// The blocking socket operations of the forwarding units, on a connected UDP
// socket (or a duplicate of it). Datagrams move in batches, one system call
// for as many as are ready, but each stays one datagram.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace grenlow {

// The most datagrams one call receives or sends.
inline constexpr std::size_t kDatagramBatch = 32;

// A new descriptor for the same socket (it shares the receive time-out).
[[nodiscard]] base::Result<base::UniqueFd> duplicate_socket(int fd);

// Receives up to min(buffers, lengths, kDatagramBatch) datagrams, one into
// each buffer in order: waits for the first as long as the socket's receive
// time-out allows, then takes only what is already there. Gives how many
// arrived, 0 when the wait timed out. lengths[i] is datagram i's real
// length; one over its buffer's size means the datagram did not fit: the
// buffer holds only its start, and the rest is lost.
[[nodiscard]] base::Result<std::size_t> receive_datagrams(int fd, std::span<std::vector<std::byte>> buffers,
                                                          std::span<std::size_t> lengths);

// Sends the first of `datagrams` and as many after it as one call takes (at
// most kDatagramBatch), each as one datagram to the connected peer. Gives how
// many were sent, at least 1; an error means the first was not.
[[nodiscard]] base::Result<std::size_t> send_datagrams(int fd, std::span<const std::span<const std::byte>> datagrams);

}  // namespace grenlow
