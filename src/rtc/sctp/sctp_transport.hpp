// SCTP over DTLS (RFC 8261) with usrsctp on an AF_CONN socket: one
// association per peer connection.
//
// Threads: connect, receive_packet, reset_stream, close and every callback
// except send_packet run on the executor thread. send and buffered_amount
// may be called from any thread. send_packet runs on whichever thread
// usrsctp produces a packet on: the executor, a sending thread, or the
// SCTP timer thread, one packet at a time and in the order usrsctp wrote
// them; for an input (receive_packet) or a send, after usrsctp's call has
// returned, outside its locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sctp/sctp_tuning.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc::sctp {

// Partial reliability of one message (RFC 3758).
enum class PrPolicy { Reliable, MaxRetransmits, MaxLifetime };

struct SendOptions {
  bool unordered = false;
  PrPolicy policy = PrPolicy::Reliable;
  std::uint32_t value = 0;  // retransmissions, or milliseconds
};

struct SctpConfig {
  boost::asio::io_context* executor = nullptr;
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // Largest message we accept; larger ones are dropped whole.
  std::size_t max_receive_message_size = 262144;
  // send() waits while the send buffer holds more than the budget, which
  // follows the path between these bounds (max 0: only the socket's own
  // limit applies).
  std::size_t max_send_budget = kMaxSendBudget;
  std::size_t min_send_budget = kMinSendBudget;
  std::chrono::milliseconds send_queue_target = kSendQueueTarget;
  std::size_t send_buffer_size = kSendBufferSize;
  std::size_t receive_buffer_size = kReceiveBufferSize;
  std::chrono::milliseconds send_room_wait = kSendRoomWait;
  // How long we may hold back the SACK for a lone packet.
  std::chrono::milliseconds delayed_sack{kDelayedSackMs};
};

struct SctpCallbacks {
  // One SCTP packet for the lower layer (DTLS). Any thread.
  std::function<base::Status(std::span<const std::byte>)> send_packet;
  // The association is up, with this many streams each way.
  std::function<void(std::uint16_t outbound_streams, std::uint16_t inbound_streams)> on_connected;
  // One whole message. The packets the same input produced leave after
  // what this posts to the executor meanwhile.
  std::function<void(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message)> on_message;
  // Streams reset: `incoming` when the peer reset its outgoing side (our
  // incoming), otherwise our own outgoing reset completed (or was refused).
  std::function<void(std::span<const std::uint16_t> streams, bool incoming)> on_stream_reset;
  // Everything sent has been acknowledged (SCTP_SENDER_DRY).
  std::function<void()> on_sender_dry;
  // The association ended without a local close(): `failed` tells a failure
  // from an orderly shutdown.
  std::function<void(bool failed, const std::string& reason)> on_closed;
};

class SctpTransport {
 public:
  SctpTransport() = default;
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;
  virtual ~SctpTransport() = default;

  // Creates and configures the socket.
  [[nodiscard]] static base::Result<std::shared_ptr<SctpTransport>> create(SctpConfig config, SctpCallbacks callbacks);

  // Starts the association (both sides connect: simultaneous open).
  [[nodiscard]] virtual base::Status connect() = 0;
  // One packet from the lower layer.
  virtual void receive_packet(std::span<const std::byte> packet) = 0;
  // Sends one message. While the send buffer holds more than the budget (or
  // the message does not fit) a partially reliable message fails at once;
  // a reliable one waits up
  // to send_room_wait for room, then fails, and on the executor thread, which
  // alone could make room, fails at once. Any thread. `waited` (may be null)
  // tells whether it found no room.
  [[nodiscard]] virtual base::Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                                          const SendOptions& options, bool* waited) = 0;
  // Resets our outgoing side of `stream` (RFC 6525); queued data goes first.
  [[nodiscard]] virtual base::Status reset_stream(std::uint16_t stream) = 0;
  // Bytes in the send buffer (queued or awaiting acknowledgement). Any thread.
  [[nodiscard]] virtual std::size_t buffered_amount() const = 0;
  // The retransmission timeout of the path as usrsctp has it now; zero before
  // the association is up. Any thread.
  [[nodiscard]] virtual std::chrono::milliseconds retransmission_timeout() const = 0;
  // Partially reliable messages on our outgoing `stream` that were given up
  // on after they were sent (lost on the path, never sent again). Any
  // thread; zero once closed.
  [[nodiscard]] virtual std::uint64_t messages_abandoned(std::uint16_t stream) const = 0;
  // Aborts the association and releases the socket. Idempotent.
  virtual void close() = 0;
};

}  // namespace rtc::sctp
