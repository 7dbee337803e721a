// Fuzzes the DCEP message decoders (a message received on PPID 50): type,
// OPEN and ACK. An OPEN that decodes must encode and decode to the same
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dcep/dcep_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> message(reinterpret_cast<const std::byte*>(data), size);
  (void)rtc::dcep::message_type(message);
  (void)rtc::dcep::decode_ack(message);
  auto open = rtc::dcep::decode_open(message);
  if (open) {
    auto encoded = rtc::dcep::encode_open(*open);
    if (!encoded) std::abort();  // what was decoded fits the 16-bit lengths
    auto again = rtc::dcep::decode_open(*encoded);
    if (!again || !(*again == *open)) std::abort();
  }
  return 0;
}
