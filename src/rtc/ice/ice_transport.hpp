// ICE over libnice: one agent with one stream of one UDP component, full ICE
// with regular nomination. Consent freshness (RFC 7675) is ours, from what
// the layer above authenticates as the peer's (see renew_consent). The
// agent's GLib main context is pumped on the executor: no thread of its own.
//
// Threads: libnice's timers, socket reads and the receive callback run on the
// executor thread. Received datagrams are handed to the owner on that same
// thread, in a handler of their own after each read, with no hand-over
// between threads; state changes and the end of gathering are posted too, so
// owner code never runs inside libnice's dispatch.
// The methods are called on the executor thread, except send, which any
// thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ice/ice_servers.hpp"
#include "ice/local_addresses.hpp"
#include "sdp/description.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc::ice {

// The component's state as the owner needs it.
enum class IceState {
  New,           // nothing checked yet
  Checking,      // connectivity checks running
  Connected,     // a pair is selected; data flows
  Disconnected,  // nothing authenticated from the peer for kQuietAfter; still sending
  Failed,        // checks failed, or consent expired (RFC 7675): final
};

// Consent (RFC 7675 §5.1) lasts this long after the peer last proved itself;
// the transport reports Disconnected after kQuietAfter without proof, and is
// connected again at the next one.
inline constexpr std::chrono::seconds kConsentLifetime{30};
inline constexpr std::chrono::seconds kQuietAfter{15};

// Datagrams read but not yet processed. libnice reads its socket until it is
// empty within one dispatch; beyond this bound the rest is dropped, as a full
// network queue would drop it, so an overloaded receiver never works through
// a stale backlog. 128 datagrams are several milliseconds of a saturated
// path; with 1024, an overloaded receiver decrypted batches whose messages
// were mostly dropped further on, and the slots (one 1.3 KB buffer each, in
// two batches) kept their capacity for the rest of the run.
inline constexpr std::size_t kMaxPendingDatagrams = 128;

struct IceTransportConfig {
  // Must outlive the transport: the agent runs on it until the transport is
  // destroyed.
  boost::asio::io_context* executor = nullptr;
  LocalAddresses local;
  IceServers servers;
  // The events, on the executor thread.
  std::function<void(IceState)> on_state;
  std::function<void()> on_gathering_done;
  std::function<void(std::span<const std::byte>)> on_datagram;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

class IceTransport {
 public:
  IceTransport() = default;
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;
  // Stops the agent, releasing TURN allocations (bounded in time). Runs on
  // the executor thread, or while the executor runs no handler.
  virtual ~IceTransport() = default;

  [[nodiscard]] static base::Result<std::shared_ptr<IceTransport>> create(IceTransportConfig config);

  [[nodiscard]] virtual IceCredentials local_credentials() const = 0;
  // The offerer controls (RFC 8445 §6.1.1). Set before gathering.
  virtual void set_controlling(bool controlling) = 0;
  // Starts gathering; on_gathering_done follows once every candidate is known.
  [[nodiscard]] virtual base::Status gather() = 0;
  [[nodiscard]] virtual std::vector<sdp::Candidate> local_candidates() const = 0;
  // Starts the connectivity checks against the peer's candidates, those of
  // an address family this host gathers on (link-local IPv6 ones only when
  // every local link-local address is on one interface, which then joins
  // the gathering if it has not started). `named`: the peer's UDP
  // candidates that are names (mDNS), of a family not known yet. Fails with
  // "no candidate pair: ..." when the peer offered candidates and none can
  // be paired, unless named ones or TURN servers leave a chance. The
  // transport also fails, saying why at error level, when nothing is heard
  // from the peer within 8 s of both candidate lists being complete, or
  // when every pair failed its checks.
  [[nodiscard]] virtual base::Status set_remote(const std::string& ufrag, const std::string& pwd,
                                                const std::vector<sdp::Candidate>& candidates,
                                                std::size_t named = 0) = 0;
  // Sends one datagram on the selected pair. Any thread. False when it could
  // not be sent (no pair yet, consent lost, socket full).
  virtual bool send(std::span<const std::byte> datagram) noexcept = 0;
  // The same sending for a sender that must not own the transport: it holds
  // only what sending needs, so the transport still ends with its owner, on
  // the executor, whatever thread sends last. Fails once the transport is
  // stopped.
  using DatagramSender = std::function<bool(std::span<const std::byte>)>;
  [[nodiscard]] virtual DatagramSender datagram_sender() const = 0;
  // The layer above authenticated a datagram from the peer (a DTLS record):
  // consent holds for another kConsentLifetime. RFC 7675 takes the answers
  // to STUN consent checks as the proof, but libnice 0.1.21 keeps those to
  // itself and revokes consent 10 s after the last one, which lossy paths
  // miss (at 5 % loss each way sessions died within minutes). A record only
  // the peer could have made, from the selected pair, is at least as strong
  // a proof that the peer is there and in this session. Executor thread;
  // cheap enough for every datagram.
  virtual void renew_consent() noexcept = 0;
  // Stops checks and drops received datagrams from now on. Idempotent.
  virtual void stop() = 0;
};

}  // namespace rtc::ice
