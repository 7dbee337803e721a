// TURN over TLS for the ICE agent. libnice speaks TURN over plain TCP only
// (its TLS relay type is a canned handshake for legacy servers), so each
// "turns:" server gets a local bridge: the agent connects to it with plain
// TCP on 127.0.0.1, and the bridge carries the bytes to the server inside a
// TLS session that authenticates the server with the system's trusted CAs
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), checks
// the host name or IP address of the URL, and sends SNI for names.
//
// Threads: the bridge runs its sockets on a thread of its own ("rtc-turns"),
// not on the owner's executor. The agent frees its TURN allocations through
// the bridge while its owner is tearing it down, often from the executor
// thread itself, and TURN refreshes must flow however busy the executor is.
// Nothing of the bridge runs after its destructor returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rtc::ice {

struct TurnTlsTarget {
  std::string host;     // as written in the URL: verified, and sent as SNI when a name
  std::string address;  // IPv4 or IPv6 literal to connect to
  std::uint16_t port = 0;
  // Connections the bridge accepts before it stops listening: the agent opens
  // one per local address it gathers on.
  std::size_t connections = 1;
  // Source addresses a connection may come from: the agent binds its TCP
  // socket to its local address. Loopback is always accepted.
  std::vector<std::string> sources;
};

class TurnTlsBridge {
 public:
  // Listens on 127.0.0.1 at an ephemeral port and starts the bridge thread.
  [[nodiscard]] static base::Result<std::unique_ptr<TurnTlsBridge>> start(TurnTlsTarget target);

  TurnTlsBridge(const TurnTlsBridge&) = delete;
  TurnTlsBridge& operator=(const TurnTlsBridge&) = delete;
  // Closes every connection (sending close_notify where a session is up,
  // bounded in time) and joins the thread.
  ~TurnTlsBridge();

  // The port on 127.0.0.1 to give the agent as the TURN server's.
  [[nodiscard]] std::uint16_t local_port() const noexcept;

  // The listener, the sessions and the thread; opaque outside the bridge.
  struct State;
  explicit TurnTlsBridge(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace rtc::ice
