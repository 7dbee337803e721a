// The two send queues between the forwarding units and the item they carry.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bounded_queue.hpp"

namespace grenlow {

// One queued payload.
// - On the WRTC SQ (socket to channel) `payload` is the whole 2040-byte
//   receive buffer, zero after the datagram, and `len` is the datagram's
//   length: the first `len` bytes are sent.
// - On the UDP SQ (channel to socket) `payload` is exactly the message and
//   `len` is 0: the whole payload is sent.
struct SqEntry {
  std::vector<std::byte> payload;
  std::size_t len = 0;
};

// Both send queues hold at most this many entries; a post beyond it is
// dropped.
inline constexpr std::size_t kSendQueueCapacity = 128;

using SqSender = base::QueueSender<SqEntry>;
using SqReceiver = base::QueueReceiver<SqEntry>;

[[nodiscard]] inline std::pair<SqSender, SqReceiver> make_send_queue() {
  return base::make_bounded_queue<SqEntry>(kSendQueueCapacity);
}

}  // namespace grenlow
