// The SCTP settings of our associations, in one place. usrsctp's defaults
// are made for kernels on long-lived hosts; these follow what the WebRTC
// stacks that are known to perform (libdatachannel, Chromium) set, and our
// own measurements on the in-memory pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "dtls/dtls_transport.hpp"

namespace rtc::sctp {

// SCTP packet size: a full packet plus the DTLS record overhead fits
// kDtlsMtu, so every datagram we send stays within the DTLS MTU. Path MTU
// discovery is off (usrsctp has none for AF_CONN, usrsctp#205).
inline constexpr std::uint32_t kSctpMtu = dtls::kDtlsMtu - dtls::kDtlsRecordOverhead;
inline constexpr std::uint32_t kSctpCommonHeaderSize = 12;

// Streams we offer in each direction. RFC 8831 §6.2 suggests 65535; each
// stream costs usrsctp memory up front (usrsctp#121), and a data channel
// session rarely needs more than a few.
inline constexpr std::uint16_t kMaxStreams = 1024;

// Send budget: send() admits a message only while the data in the send
// buffer (queued, or in flight awaiting acknowledgement) is within the
// budget. The budget follows the path: the congestion window (what is in
// flight) plus kSendQueueTarget worth of queue at the rate the window
// allows (cwnd / srtt), between kMinSendBudget and kMaxSendBudget; a fast
// path gets a window of up to kMaxSendBudget (about 40 Mbit/s at 50 ms round
// trip). When the bottleneck is the machine rather than the network (a busy
// peer), that rate is far too high an estimate; so beyond kMinSendBudget
// the oldest message in the buffer must also be younger than a smoothed
// round trip plus kSendQueueTarget. Queued data is thus never much more
// than kSendQueueTarget stale, whatever limits the path.
inline constexpr std::size_t kMaxSendBudget = std::size_t{256} * 1024;
inline constexpr std::size_t kMinSendBudget = std::size_t{32} * 1024;
inline constexpr std::chrono::milliseconds kSendQueueTarget{50};
// Largest message we send; the peer's a=max-message-size may lower it.
inline constexpr std::size_t kMaxSendMessageSize = std::size_t{256} * 1024;
// The socket's send buffer: the largest budget plus one largest message, so
// an admitted message always fits.
inline constexpr std::size_t kSendBufferSize = kMaxSendBudget + kMaxSendMessageSize;
// Our receive buffer: the window the peer may fill. Bigger is faster on
// long paths; it only costs memory when the application falls behind.
inline constexpr std::size_t kReceiveBufferSize = std::size_t{1024} * 1024;

// How long send() waits for room in a full send buffer before it fails.
// Long enough to ride out one SACK interval on a busy local path, short
// enough that a sender never sits on stale data.
inline constexpr std::chrono::milliseconds kSendRoomWait{20};

// Sysctls, applied once when usrsctp is initialised.
inline constexpr std::uint32_t kInitialCwndMtus = 10;      // RFC 6928-like start
inline constexpr std::uint32_t kMaxBurst = 10;             // default 4 throttles bursts (usrsctp#459)
inline constexpr std::uint32_t kMaxChunksOnQueue = 10240;  // default 512 stops bundling (usrsctp#245)
inline constexpr std::uint32_t kDelayedSackMs = 20;        // default 200 (pion/sctp#62)
inline constexpr std::uint32_t kRtoMinMs = 200;
inline constexpr std::uint32_t kRtoMaxMs = 10000;
inline constexpr std::uint32_t kRtoInitialMs = 1000;
inline constexpr std::uint32_t kRtxMax = 5;
inline constexpr std::uint32_t kHeartbeatIntervalMs = 10000;

// usrsctp's timer tick: it expects to be driven every 10 ms.
inline constexpr std::chrono::milliseconds kTimerTick{10};

}  // namespace rtc::sctp
