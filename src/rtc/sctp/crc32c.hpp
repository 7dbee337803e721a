// CRC32c (Castagnoli) of SCTP packets on the processor's CRC instruction.
//
// usrsctp computes the SCTP checksum in software, which costs about a fifth
// of the data path's instructions. Where the processor has SSE4.2 we let
// usrsctp leave checksums to us ("offload") and compute them here instead:
// on every packet we send, and to verify every packet we receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc::sctp {

// Whether this processor computes CRC32c in hardware.
[[nodiscard]] bool hardware_crc32c_available() noexcept;

// The SCTP checksum of `packet` as usrsctp_crc32c gives it (ready to store
// in the common header), computed as if the checksum field were zero.
// Needs hardware_crc32c_available().
[[nodiscard]] std::uint32_t sctp_checksum(std::span<const std::byte> packet) noexcept;

// Fills in the checksum of an outgoing packet.
void write_sctp_checksum(std::span<std::byte> packet) noexcept;
// Whether an incoming packet's checksum is right.
[[nodiscard]] bool sctp_checksum_valid(std::span<const std::byte> packet) noexcept;

}  // namespace rtc::sctp
