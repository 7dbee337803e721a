// setup_peer_connection: the stack's operations in their fixed order on the
// runtime, the wait for gathering as an asynchronous wait there, and the
// answer published from the caller's thread so that a slow signaling output
// never holds up the stack.
#include "session/peer_setup.hpp"

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "logging.hpp"
#include "run_sequence.hpp"
#include "session/peer_events.hpp"
#include "signaling/offer_intake.hpp"

namespace grenlow {
namespace {

constexpr std::string_view kSetupFailed = "Failed creating a WebRTC Data Channel.";
// How long the end of the run waits for the stack to let go of a session.
constexpr std::chrono::seconds kReleaseWait{5};

// What the runtime part of the setup builds.
struct Built {
  std::shared_ptr<rtc::RTCPeerConnection> peer_connection;
  std::shared_ptr<rtc::RTCDataChannel> data_channel;
  std::shared_ptr<const rtc::RTCSessionDescription> answer;
  std::optional<rtc::RTCSessionDescription> local_description;
  StopSender stop_sender;
  StopReceiver stop_receiver;
};

// The runtime part, kept alive by the tasks that run it.
struct SetupTask {
  boost::asio::io_context& executor;
  rtc::RTCSessionDescription offer;
  rtc::RTCConfiguration configuration;
  std::shared_ptr<rtc::RTCPeerConnectionEventHandler> handler;
  GatheringReceiver gathering;
  SetupServices::CreatePeerConnection create;
  Built built;
  std::promise<base::Result<Built>> done;

  void fail(const base::Error& cause) {
    if (built.peer_connection) {
      built.peer_connection->close();
    }
    built = Built{};
    done.set_value(base::fail(kSetupFailed, cause));
  }
};

// The stack's operations, in their fixed order, on the runtime's thread.
void build_and_answer(const std::shared_ptr<SetupTask>& task) {
  auto peer_connection = task->create(task->executor, std::move(task->configuration), std::move(task->handler));
  if (!peer_connection) {
    return task->fail(peer_connection.error());
  }
  auto& built = task->built;
  built.peer_connection = std::move(*peer_connection);

  std::tie(built.stop_sender, built.stop_receiver) = make_stop_queue();

  rtc::DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  init.protocol = std::string(kChannelProtocol);
  auto channel = built.peer_connection->create_data_channel(std::string(kChannelLabel), std::move(init));
  if (!channel) {
    return task->fail(channel.error());
  }
  built.data_channel = std::move(*channel);

  if (auto applied = built.peer_connection->set_remote_description(std::move(task->offer)); !applied) {
    return task->fail(applied.error());
  }
  auto answer = built.peer_connection->create_answer();
  if (!answer) {
    return task->fail(answer.error());
  }
  built.answer = std::make_shared<const rtc::RTCSessionDescription>(std::move(*answer));
  if (auto applied = built.peer_connection->set_local_description(*built.answer); !applied) {
    return task->fail(applied.error());
  }

  // The wait for gathering: a notice, or no sender left. Then the local
  // description, which now holds every candidate.
  task->gathering.async_wait(task->executor, [task] {
    task->gathering.reset();
    task->built.local_description = task->built.peer_connection->local_description();
    task->done.set_value(std::move(task->built));
  });
}

}  // namespace

base::Result<std::vector<rtc::RTCIceServer>> map_ice_servers(const std::vector<osprel::ICEServer>& servers) {
  std::vector<rtc::RTCIceServer> mapped;
  mapped.reserve(servers.size());
  for (const auto& server : servers) {
    rtc::RTCIceServer entry;
    entry.urls = server.URLs;
    if (server.Username) {
      if (!server.Credential) {
        return base::fail("Empty credentials are not allowed.");
      }
      entry.username = *server.Username;
      entry.credential = server.Credential->expose();
    }
    mapped.push_back(std::move(entry));
  }
  return mapped;
}

base::Result<PeerSession> setup_peer_connection(boost::asio::io_context& executor, rtc::RTCSessionDescription offer,
                                                const osprel::ConnectionConfig& config, const SetupServices& services) {
  // Codec and interceptor sets concern media only; this stack carries none,
  // so there is nothing to register for them.
  auto servers = map_ice_servers(config.ICEServers);
  if (!servers) {
    return tl::unexpected(servers.error());
  }

  auto [gathering_sender, gathering_receiver] = make_gathering_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();

  rtc::RTCConfiguration configuration;
  configuration.ice_servers = std::move(*servers);
  configuration.listen_addresses = {std::string(kIceListenAddress), std::string(kIceListenAddressIpv6)};
  // One limit both ways: the largest datagram the reader takes from the
  // service is also the largest message the answer invites from the peer.
  configuration.max_message_size = kMtu;

  auto task = std::make_shared<SetupTask>(SetupTask{
      .executor = executor,
      .offer = std::move(offer),
      .configuration = std::move(configuration),
      // The handler, with the only GatheringQueue sender, goes to the peer
      // connection; the setup keeps no copy of it.
      .handler = std::make_shared<PeerEventHandler>(std::move(gathering_sender), shutdown_sender),
      .gathering = std::move(gathering_receiver),
      .create = services.create_peer_connection ? services.create_peer_connection : &rtc::RTCPeerConnection::create,
      .built = {},
      .done = {},
  });
  auto result = task->done.get_future();
  boost::asio::post(executor, [task] { build_and_answer(task); });
  task.reset();  // the runtime holds it now
  auto built = result.get();
  if (!built) {
    return tl::unexpected(built.error());
  }

  PeerSession session{
      .peer_connection = std::move(built->peer_connection),
      .data_channel = std::move(built->data_channel),
      .answer = std::move(built->answer),
      .local_description = std::move(built->local_description),
      .shutdown_receiver = std::move(shutdown_receiver),
      .shutdown_sender = std::move(shutdown_sender),
      .stop_sender = std::move(built->stop_sender),
      .stop_receiver = std::move(built->stop_receiver),
  };

  if (!session.local_description) {
    log().info("generate local_description failed!");
    return session;
  }
  const auto& publish =
      services.publish_answer ? services.publish_answer : SetupServices::PublishAnswer(&publish_answer);
  if (auto published = publish(*session.local_description, config); !published) {
    release_peer_session(executor, session);
    return tl::unexpected(published.error());
  }
  return session;
}

void release_peer_session(boost::asio::io_context& executor, PeerSession& session) {
  if (!session.peer_connection && !session.data_channel) {
    return;
  }
  auto released = std::make_shared<std::promise<void>>();
  auto finished = released->get_future();
  boost::asio::post(executor, [&executor, released, peer_connection = std::move(session.peer_connection),
                               channel = std::move(session.data_channel)]() mutable {
    if (peer_connection) {
      peer_connection->close();
    }
    channel.reset();
    peer_connection.reset();
    // What the close posted (its last events) runs before this: the one
    // worker takes handlers in order.
    boost::asio::post(executor, [released] { released->set_value(); });
  });
  (void)finished.wait_for(kReleaseWait);
}

}  // namespace grenlow
