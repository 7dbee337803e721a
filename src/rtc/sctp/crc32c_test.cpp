// Our hardware CRC32c against usrsctp's own software checksum.
#include "sctp/crc32c.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <vector>

namespace rtc::sctp {
namespace {

TEST(Crc32c, MatchesUsrsctpOnPacketsOfEverySize) {
  if (!hardware_crc32c_available()) {
    GTEST_SKIP() << "no CRC instruction on this processor: usrsctp computes checksums itself";
  }
  std::mt19937 random(42);
  for (std::size_t size : {12u, 13u, 15u, 16u, 20u, 28u, 100u, 1163u, 1200u, 4096u, 65535u}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> packet(size);
    for (auto& b : packet) {
      b = static_cast<std::byte>(random());
    }
    // usrsctp's reference: the checksum over the packet with a zero field.
    std::vector<std::byte> zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    const std::uint32_t reference = usrsctp_crc32c(zeroed.data(), zeroed.size());
    EXPECT_EQ(sctp_checksum(packet), reference);

    write_sctp_checksum(packet);
    std::uint32_t stored = 0;
    std::memcpy(&stored, packet.data() + 8, 4);
    EXPECT_EQ(stored, reference);
    EXPECT_TRUE(sctp_checksum_valid(packet));
    packet[size / 2] ^= std::byte{0x01};
    EXPECT_FALSE(sctp_checksum_valid(packet)) << "a flipped bit is caught";
  }
}

TEST(Crc32c, KnownVector) {
  if (!hardware_crc32c_available()) {
    GTEST_SKIP() << "no CRC instruction on this processor";
  }
  // RFC 3720 B.4: 32 bytes of zeros have CRC32c 0x8a9136aa. With our header
  // handling (bytes 8..11 count as zero anyway) the same holds.
  std::vector<std::byte> zeros(32);
  EXPECT_EQ(sctp_checksum(zeros), 0x8a9136aau);
}

TEST(Crc32c, ShortPacketsAreInvalid) {
  std::vector<std::byte> shorter(11);
  EXPECT_FALSE(sctp_checksum_valid(shorter));
}

}  // namespace
}  // namespace rtc::sctp
