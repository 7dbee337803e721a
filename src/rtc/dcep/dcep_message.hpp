// The Data Channel Establishment Protocol messages (RFC 8832 §5), as pure
// encode and decode functions over bytes. Sent on the channel's stream with
// PPID 50 (sctp::kPpidDcep).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rtc::dcep {

enum class MessageType : std::uint8_t { Ack = 0x02, Open = 0x03 };

// RFC 8832 §5.1: the low bits give the reliability, 0x80 unordered delivery.
enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

// RFC 8831 §6.4 / W3C RTCPriorityType "normal".
inline constexpr std::uint16_t kPriorityNormal = 256;

struct OpenMessage {
  ChannelType channel_type = ChannelType::Reliable;
  std::uint16_t priority = kPriorityNormal;
  // Retransmissions (Rexmit types) or milliseconds (Timed types); 0 for
  // reliable channels.
  std::uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  friend bool operator==(const OpenMessage&, const OpenMessage&) = default;
};

[[nodiscard]] bool is_unordered(ChannelType type);
[[nodiscard]] bool is_rexmit(ChannelType type);
[[nodiscard]] bool is_timed(ChannelType type);

// Fails when the label or the protocol is longer than 65535 bytes.
[[nodiscard]] base::Result<std::vector<std::byte>> encode_open(const OpenMessage& message);
[[nodiscard]] std::vector<std::byte> encode_ack();

// The type of a DCEP message (its first byte), or an error for an empty or
// unknown message.
[[nodiscard]] base::Result<MessageType> message_type(std::span<const std::byte> message);
[[nodiscard]] base::Result<OpenMessage> decode_open(std::span<const std::byte> message);
[[nodiscard]] base::Status decode_ack(std::span<const std::byte> message);

}  // namespace rtc::dcep
