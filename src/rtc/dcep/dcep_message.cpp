// The Data Channel Establishment Protocol messages (RFC 8832 §5).
#include "dcep/dcep_message.hpp"

#include <limits>

namespace rtc::dcep {

namespace {

// RFC 8832 §5.1, DATA_CHANNEL_OPEN:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Message Type |  Channel Type |            Priority           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Reliability Parameter                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Label Length          |       Protocol Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  \                             Label                             /
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  \                            Protocol                           /
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// All fields are in network byte order.
constexpr std::size_t kOpenHeaderSize = 12;

std::uint16_t read_u16(std::span<const std::byte> data, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(data[at]) << 8) |
                                    std::to_integer<unsigned>(data[at + 1]));
}

std::uint32_t read_u32(std::span<const std::byte> data, std::size_t at) {
  return (static_cast<std::uint32_t>(read_u16(data, at)) << 16) | read_u16(data, at + 2);
}

void put_u16(std::vector<std::byte>& out, std::uint16_t value) {
  out.push_back(static_cast<std::byte>(value >> 8));
  out.push_back(static_cast<std::byte>(value & 0xff));
}

void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
}

bool known_channel_type(std::uint8_t value) {
  switch (static_cast<ChannelType>(value)) {
    case ChannelType::Reliable:
    case ChannelType::ReliableUnordered:
    case ChannelType::PartialReliableRexmit:
    case ChannelType::PartialReliableRexmitUnordered:
    case ChannelType::PartialReliableTimed:
    case ChannelType::PartialReliableTimedUnordered:
      return true;
  }
  return false;
}

}  // namespace

bool is_unordered(ChannelType type) {
  return (static_cast<std::uint8_t>(type) & 0x80) != 0;
}
bool is_rexmit(ChannelType type) {
  return (static_cast<std::uint8_t>(type) & 0x7f) == 0x01;
}
bool is_timed(ChannelType type) {
  return (static_cast<std::uint8_t>(type) & 0x7f) == 0x02;
}

base::Result<std::vector<std::byte>> encode_open(const OpenMessage& message) {
  constexpr std::size_t kMaxLength = std::numeric_limits<std::uint16_t>::max();
  if (message.label.size() > kMaxLength || message.protocol.size() > kMaxLength) {
    return base::fail("data channel label and protocol are limited to 65535 bytes each");
  }
  std::vector<std::byte> out;
  out.reserve(kOpenHeaderSize + message.label.size() + message.protocol.size());
  out.push_back(static_cast<std::byte>(MessageType::Open));
  out.push_back(static_cast<std::byte>(message.channel_type));
  put_u16(out, message.priority);
  put_u32(out, message.reliability_parameter);
  put_u16(out, static_cast<std::uint16_t>(message.label.size()));
  put_u16(out, static_cast<std::uint16_t>(message.protocol.size()));
  for (char c : message.label) {
    out.push_back(static_cast<std::byte>(c));
  }
  for (char c : message.protocol) {
    out.push_back(static_cast<std::byte>(c));
  }
  return out;
}

// RFC 8832 §5.2: DATA_CHANNEL_ACK is the message type alone.
std::vector<std::byte> encode_ack() {
  return {static_cast<std::byte>(MessageType::Ack)};
}

base::Result<MessageType> message_type(std::span<const std::byte> message) {
  if (message.empty()) {
    return base::fail("empty DCEP message");
  }
  const auto type = std::to_integer<std::uint8_t>(message[0]);
  if (type == static_cast<std::uint8_t>(MessageType::Ack)) {
    return MessageType::Ack;
  }
  if (type == static_cast<std::uint8_t>(MessageType::Open)) {
    return MessageType::Open;
  }
  return base::fail("unknown DCEP message type " + std::to_string(type));
}

base::Result<OpenMessage> decode_open(std::span<const std::byte> message) {
  if (message.size() < kOpenHeaderSize) {
    return base::fail("DCEP OPEN shorter than its 12-byte header");
  }
  if (std::to_integer<std::uint8_t>(message[0]) != static_cast<std::uint8_t>(MessageType::Open)) {
    return base::fail("not a DCEP OPEN message");
  }
  const auto channel_type = std::to_integer<std::uint8_t>(message[1]);
  if (!known_channel_type(channel_type)) {
    return base::fail("DCEP OPEN with unknown channel type " + std::to_string(channel_type));
  }
  const std::size_t label_length = read_u16(message, 8);
  const std::size_t protocol_length = read_u16(message, 10);
  // Label and protocol must fit in the message; bytes after them are padding
  // some stacks add, and are ignored.
  if (message.size() < kOpenHeaderSize + label_length + protocol_length) {
    return base::fail("DCEP OPEN shorter than its label and protocol lengths");
  }
  OpenMessage open;
  open.channel_type = static_cast<ChannelType>(channel_type);
  open.priority = read_u16(message, 2);
  open.reliability_parameter = read_u32(message, 4);
  const auto* text = reinterpret_cast<const char*>(message.data()) + kOpenHeaderSize;
  open.label.assign(text, label_length);
  open.protocol.assign(text + label_length, protocol_length);
  return open;
}

// The ACK is the type byte alone on the wire we send, but pion pads it to
// four bytes: any message that starts with the ACK type is an ACK.
base::Status decode_ack(std::span<const std::byte> message) {
  if (message.empty() || std::to_integer<std::uint8_t>(message[0]) != static_cast<std::uint8_t>(MessageType::Ack)) {
    return base::fail("malformed DCEP ACK");
  }
  return {};
}

}  // namespace rtc::dcep
