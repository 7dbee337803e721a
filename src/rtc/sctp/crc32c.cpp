// CRC32c (Castagnoli) of SCTP packets on the processor's CRC instruction.
#include "sctp/crc32c.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rtc::sctp {

namespace {

// RFC 4960 §6.8: the checksum field sits at bytes 8..11 of the common
// header and counts as zero while the checksum is computed.
constexpr std::size_t kChecksumOffset = 8;
constexpr std::size_t kCommonHeaderSize = 12;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_update(std::uint32_t crc, const std::byte* data,
                                                              std::size_t length) noexcept {
  std::uint64_t wide = crc;
  while (length >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, 8);
    wide = _mm_crc32_u64(wide, word);
    data += 8;
    length -= 8;
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (length > 0) {
    narrow = _mm_crc32_u8(narrow, std::to_integer<std::uint8_t>(*data));
    ++data;
    --length;
  }
  return narrow;
}
#else
std::uint32_t crc32c_update(std::uint32_t crc, const std::byte*, std::size_t) noexcept {
  return crc;
}
#endif

}  // namespace

bool hardware_crc32c_available() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2") != 0;
#else
  return false;
#endif
}

std::uint32_t sctp_checksum(std::span<const std::byte> packet) noexcept {
  if (packet.size() < kCommonHeaderSize) {
    return 0;
  }
  static constexpr std::byte kZero[4] = {};
  std::uint32_t crc = 0xffffffff;
  crc = crc32c_update(crc, packet.data(), kChecksumOffset);
  crc = crc32c_update(crc, kZero, sizeof(kZero));
  crc = crc32c_update(crc, packet.data() + kCommonHeaderSize, packet.size() - kCommonHeaderSize);
  // The finished CRC goes on the wire least significant byte first, which
  // on this little-endian machine is its in-memory order.
  return ~crc;
}

void write_sctp_checksum(std::span<std::byte> packet) noexcept {
  if (packet.size() < kCommonHeaderSize) {
    return;
  }
  const std::uint32_t checksum = sctp_checksum(packet);
  std::memcpy(packet.data() + kChecksumOffset, &checksum, sizeof(checksum));
}

bool sctp_checksum_valid(std::span<const std::byte> packet) noexcept {
  if (packet.size() < kCommonHeaderSize) {
    return false;
  }
  std::uint32_t carried = 0;
  std::memcpy(&carried, packet.data() + kChecksumOffset, sizeof(carried));
  return carried == sctp_checksum(packet);
}

}  // namespace rtc::sctp
