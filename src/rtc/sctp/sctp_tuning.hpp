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

// SCTP packet size, chosen so that a 1200-byte message (the datagram size
// WebRTC applications and the tool's users plan for) travels in one packet:
// 12 (common header) + 16 (DATA chunk header) + 1200 = 1228 bytes, the packet
// pion sends. A message split in two costs twice the packets on both sides
// and, on a channel without retransmissions, is lost when either half is.
// On the wire that is a DTLS datagram of at most 1265 bytes (37 of AES-GCM
// record overhead) and a 1293-byte IPv4 packet (the stack gathers over IPv4
// only): within Ethernet (1500), PPPoE (1492) and the usual tunnels
// (WireGuard 1420, IPsec about 1400); through TURN over UDP, 4 bytes more.
// Only a path below 1293 bytes (a 1280-byte tunnel) needs IP fragmentation.
// Chromium sends packets of at most 1191 bytes, libdatachannel 1172; we
// accept whatever size arrives. Path MTU discovery is off (usrsctp has none
// for AF_CONN, usrsctp#205).
inline constexpr std::uint32_t kSctpMtu = 1228;
inline constexpr std::uint32_t kSctpCommonHeaderSize = 12;
// The largest datagram the association sends once DTLS is up (handshake
// flights stay within dtls::kDtlsMtu).
inline constexpr std::size_t kMaxDatagramSize = kSctpMtu + dtls::kDtlsRecordOverhead;

// Streams we offer in each direction. RFC 8831 §6.2 suggests 65535; each
// stream costs usrsctp memory up front (usrsctp#121), and a data channel
// session rarely needs more than a few.
inline constexpr std::uint16_t kMaxStreams = 1024;

// Send budget: send() admits a message only while the data in the send
// buffer is within the budget. The buffer holds what waits to be sent, what
// is in flight, and what the peer acknowledged out of order behind a lost
// message (held until the peer's cumulative acknowledgement passes it: the
// lost message's strikes, our FORWARD TSN and the peer's SACK of it take
// about two round trips). The budget follows the path: what usrsctp has
// sent and holds, one congestion window, and kSendQueueTarget worth of queue
// at the rate the window allows (cwnd / srtt), between kMinSendBudget and
// kMaxSendBudget. When the bottleneck is the machine rather than the
// network (a busy peer), that rate is far too high an estimate; so beyond
// kMinSendBudget the oldest message not sent yet must also be younger than
// a smoothed round trip plus kSendQueueTarget. Queued data is thus never
// much more than kSendQueueTarget stale, whatever limits the path. (A
// budget of one window and its queue, counted against the whole buffer,
// refused a third of the messages on a 110 ms path losing 5 % each way: the
// messages held behind each loss filled it.)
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

// How long send() waits for room in a full send buffer before a reliable
// message fails (partially reliable ones never wait). Long enough to ride out
// one SACK interval on a busy local path.
inline constexpr std::chrono::milliseconds kSendRoomWait{20};

// Sysctls, applied once when usrsctp is initialised.
inline constexpr std::uint32_t kInitialCwndMtus = 10;      // RFC 6928-like start
inline constexpr std::uint32_t kMaxBurst = 10;             // default 4 throttles bursts (usrsctp#459)
inline constexpr std::uint32_t kMaxChunksOnQueue = 10240;  // default 512 stops bundling (usrsctp#245)
inline constexpr std::uint32_t kDelayedSackMs = 20;        // default 200 (pion/sctp#62)
// The floor of the retransmission timeout. On a path of a few milliseconds
// the timeout sits at this floor, and each expiry stalls the direction for
// that long: usrsctp then shrinks the congestion window to one packet, which
// an application-limited flow (a datagram tunnel) never grows again, so under
// steady loss one more lost packet or SACK means another full timeout. With
// 200 ms (libdatachannel's floor) a 20 % loss each way delivered 0.44 of the
// round trips where the path carries 0.64 (in-memory pair, 200 messages a
// second each way); with 50 ms, 0.63. A floor below the peer's SACK delay
// times out on a lone packet whose SACK the peer holds back (up to 200 ms in
// pion, Chromium and Firefox); a message sent into an association with
// nothing outstanding therefore asks for an immediate SACK (RFC 7053's I bit,
// ignored by stacks that lack it), and on busier flows the peer's SACK for
// every second packet comes within the floor. Round-trip samples taken
// through a peer's delayed SACK lift the timeout above the floor by
// themselves.
//
// On a long path the timeout usrsctp computes (srtt + 4 rttvar) sits a few
// milliseconds above the round trip, and jitter or a peer's delayed SACK
// makes it expire on messages that were not lost: the expiry abandons every
// message in flight and shrinks the window to one packet. So each
// association raises its own floor to kRtoFloorRoundTrips smoothed round
// trips (at 110 ms ± 10 %, 5 % loss each way: 0.61 of the round trips back
// with usrsctp's timeout, against a path that carries 0.90).
inline constexpr std::uint32_t kRtoMinMs = 50;
inline constexpr std::uint32_t kRtoFloorRoundTrips = 2;
// The retransmission timer's back-off stops here, so that after an outage
// the first packet leaves within this long of the path's return (the
// timer is what sends it). libwebrtc's data channels stop it at 3 s and
// pion's at 60 s; a real-time channel that must resume within a second
// needs less. The initial timeout may not exceed the maximum (usrsctp
// refuses such a setting).
inline constexpr std::uint32_t kRtoMaxMs = 800;
inline constexpr std::uint32_t kRtoInitialMs = 800;
// The handshake backs off further: INIT and COOKIE ECHO start at
// kRtoInitialMs and five retransmissions take 32 s.
inline constexpr std::uint32_t kInitRtoMaxMs = 10000;
inline constexpr std::uint32_t kInitRtxMax = 5;
// An association (and its one path) fails after this many retransmission
// timeouts in a row: at most kRtoMaxMs apart, fifty take 40 s, longer than
// ICE consent lasts (30 s). A path that stays silent is thus ended by
// consent, and an outage consent survives never ends the association.
// (libwebrtc sets no limit at all.)
inline constexpr std::uint32_t kAssociationRtxMax = 50;
// usrsctp times the handshake from the first INIT, or from the first
// COOKIE ECHO, even when it had to send them again: one lost handshake packet
// makes the first round-trip sample a second or more (the retransmission
// time-out, kRtoInitialMs) where the path takes a millisecond, and the
// retransmission timeout starts at three times the sample. Under loss each
// expiry then doubles it, and the association sends nothing for seconds at a
// time. When the association comes up with a timeout above
// kRoundTripProbeAbove, it sends heartbeats kRoundTripProbeInterval apart:
// each answer is a true sample. The estimate forgets the first sample only
// by an eighth per sample, so a one-second sample takes about forty answers
// to fall to the floor (sixty heartbeats at 20 % loss each way). The
// heartbeats stop once the timeout is at the floor, when it has not fallen
// over the last kRoundTripProbeCheck of them (the path's own round trip: a
// long path of over about 60 ms starts above the mark), or after
// kRoundTripProbesMax.
inline constexpr std::chrono::milliseconds kRoundTripProbeInterval{5};
inline constexpr unsigned kRoundTripProbeCheck = 16;
inline constexpr unsigned kRoundTripProbesMax = 160;
inline constexpr std::chrono::milliseconds kRoundTripProbeAbove{200};
// RFC 4960's HB.interval (usrsctp adds the RTO and a jitter of half of it).
// The peer's HEARTBEAT ACKs are what renews ICE consent on an idle
// association (see IceTransport::renew_consent): one every 5 s or so gives
// six chances in each 30 s of consent, so at 20 % loss each way an idle
// session loses consent in about 1 in 500 such windows (at 30 s, one
// chance: in about 1 in 3). Each one costs a few hundred microseconds of
// wake-ups on both sides; traffic in either direction suppresses them.
inline constexpr std::uint32_t kHeartbeatIntervalMs = 5000;

// usrsctp's timer tick: it expects to be driven every 10 ms. Once no packet
// has moved for kIdleAfter, every kIdleTimerTick instead (see timer_pace.hpp).
// A delayed SACK (kDelayedSackMs) is due well within kIdleAfter; what can be
// pending after it is a retransmission (at least kRtoMinMs away, and late by
// at most the coarse tick) or the next heartbeat.
inline constexpr std::chrono::milliseconds kTimerTick{10};
inline constexpr std::chrono::milliseconds kIdleTimerTick{200};
inline constexpr std::chrono::milliseconds kIdleAfter{250};
static_assert(kIdleAfter >= std::chrono::milliseconds(kDelayedSackMs) * 10);

}  // namespace rtc::sctp
