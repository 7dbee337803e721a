// Protected DTLS records too short for their cipher, taken out of a datagram
// before OpenSSL reads it.
//
// RFC 6347 §4.1.2.7 asks a DTLS endpoint to discard invalid records
// silently. OpenSSL 3.0 does so for a record whose authentication fails, but
// a protected record shorter than the cipher's explicit nonce and tag puts
// the connection into its error state instead: one forged datagram with the
// path's addresses would end the session. Such a record can never
// authenticate, so dropping it here changes nothing for a real peer.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rtc::dtls {

// The DTLS 1.2 record header (RFC 6347 §4.1): content type, version, epoch,
// 48-bit sequence number, length.
inline constexpr std::size_t kRecordHeaderSize = 13;

// `datagram` without its records of a non-zero epoch whose body is shorter
// than `protected_overhead` bytes. Returns `datagram` itself when nothing is
// dropped, otherwise the kept records copied into `kept`. Bytes after a
// record header that runs past the end stay as they are (OpenSSL discards
// them).
[[nodiscard]] std::span<const std::byte> without_short_protected_records(std::span<const std::byte> datagram,
                                                                         std::size_t protected_overhead,
                                                                         std::vector<std::byte>& kept);

}  // namespace rtc::dtls
