// The run from the decoded offer to the end: peer connection and answer, the
// Address check, the watch thread, the local socket, the closer, the end.
#include <iostream>

#include "forwarding/closer.hpp"
#include "forwarding/unit_names.hpp"
#include "forwarding/watch_loop.hpp"
#include "local_socket.hpp"
#include "logging.hpp"
#include "run_sequence.hpp"
#include "session/peer_setup.hpp"
#include "thread.hpp"

namespace grenlow {

int run_after_offer(RunContext& context, rtc::RTCSessionDescription offer) {
  auto& executor = context.runtime->context();

  // Step 10: blocks until the answer has been published.
  auto session = setup_peer_connection(executor, offer, context.config);
  if (!session) {
    return fatal(session.error().text());
  }

  // Step 11.
  if (!context.config.Address) {
    return fatal("Binding address not specified");
  }

  // Step 12: the run goes on without the watch thread if it cannot start.
  auto watch = spawn_thread(std::string(kWatchThreadName), 0, [] { run_watch_loop(); });
  (void)watch;

  // Step 13.
  auto socket = open_local_socket(context.config, std::cout);
  if (!socket) {
    return fatal(socket.error().text());
  }
  if (!*socket) {
    release_peer_session(executor, *session);
    return kExitOk;  // refused; the refusal is on standard output
  }

  // Step 14.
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
    return fatal(closed.error().text());
  }

  // Step 15: the socket closes here; the watch thread is left running and
  // ends with the process, as do forwarding threads still on their way out.
  closed->socket.reset();
  closed->channel.reset();
  release_peer_session(executor, *session);
  return kExitOk;
}

}  // namespace grenlow
