// The run from the decoded offer to the end: peer connection and answer, the
// Address check, the watch thread, the local socket, the closer, the end.
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "forwarding/closer.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/watch_loop.hpp"
#include "local_socket.hpp"
#include "logging.hpp"
#include "run_sequence.hpp"
#include "session/peer_setup.hpp"
#include "thread.hpp"

namespace grenlow {
namespace {

// Lets go of the session's stack objects on the runtime, whichever way the
// run ends from here.
class SessionRelease {
 public:
  SessionRelease(boost::asio::io_context& executor, PeerSession& session) : executor_(executor), session_(session) {}
  SessionRelease(const SessionRelease&) = delete;
  SessionRelease& operator=(const SessionRelease&) = delete;
  ~SessionRelease() { now(); }

  // Before a fatal report, so that the report is the run's last record.
  void now() { release_peer_session(executor_, session_); }

 private:
  boost::asio::io_context& executor_;
  PeerSession& session_;
};

}  // namespace

int run_after_offer(RunContext& context, rtc::RTCSessionDescription offer) {
  auto& executor = context.runtime->context();

  // The peer connection; blocks until the answer has been published.
  auto session = setup_peer_connection(executor, std::move(offer), context.config);
  if (!session) {
    return fatal(session.error().text());
  }
  SessionRelease release(executor, *session);

  // From now on a stop signal closes the peer connection, so the peer learns
  // at once (SCTP ends, DTLS close_notify); the channel's end then ends the
  // forwarding as any close does.
  if (context.signals) {
    context.signals->on_stop([&executor, weak = std::weak_ptr(session->peer_connection)] {
      boost::asio::post(executor, [weak] {
        if (auto peer_connection = weak.lock()) {
          peer_connection->close();
        }
      });
    });
  }

  // Whatever Type says, the run needs an Address.
  if (!context.config.Address) {
    release.now();
    return fatal("Binding address not specified");
  }

  // The run goes on without the watch thread if it cannot start.
  auto watch = spawn_thread(std::string(kWatchThreadName), 0, [] { run_watch_loop(); });
  (void)watch;

  // The local socket, or a refusal by Type.
  auto socket = open_local_socket(context.config, std::cout);
  if (!socket) {
    release.now();
    return fatal(socket.error().text());
  }
  if (!*socket) {
    return kExitOk;  // refused; the refusal is on standard output
  }

  // Forwarding until the first shutdown notice, then the channel's close.
  auto closed = run_closer(executor, CloserInputs{
                                         .config = context.config,
                                         .socket = std::move(**socket),
                                         .channel = session->data_channel,
                                         .stop_sender = std::move(session->stop_sender),
                                         .stop_receiver = std::move(session->stop_receiver),
                                         .shutdown_receiver = std::move(session->shutdown_receiver),
                                         .shutdown_sender = std::move(session->shutdown_sender),
                                     });
  if (!closed) {
    release.now();
    return fatal(closed.error().text());
  }

  // The end: the socket closes here; the watch thread is left running and
  // ends with the process, as do forwarding threads still on their way out.
  closed->socket.reset();
  closed->channel.reset();
  return kExitOk;
}

}  // namespace grenlow
