// The libnice agent, its GLib main context pumped on the executor, and the
// delivery of its events.
#include "ice/ice_transport.hpp"

#include <nice/agent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/c_ptr.hpp"
#include "base/socket_buffers.hpp"
#include "ice/main_context_pump.hpp"
#include "ice/remote_candidates.hpp"
#include "ice/turn_tls_bridge.hpp"
#include "log.hpp"
#include "sdp/candidate.hpp"

namespace rtc::ice {
namespace {

namespace net = boost::asio;

using MainContextPtr = base::CPtr<GMainContext, g_main_context_unref>;
using AgentPtr = base::CPtr<NiceAgent, g_object_unref>;

// A bound on the agent's closing (TURN deallocations wait for the servers).
constexpr guint kCloseTimeoutMs = 2000;
// How long libnice waits, once its own checks have run out, before it calls
// a component that has no nominated pair failed (its default is 5 s). On a
// lossy path our checks may all have succeeded while the controlling peer's
// nomination is still being retransmitted: at 20 % loss each way, 1 setup in
// 6 failed at 5.4 s this way. A peer that never answers is declared failed
// 10 s later than with the default, 15 s after the checks run out.
constexpr guint kIdleTimeoutMs = 15000;
// Once the component is ready (a nominated pair selected) that wait has no
// purpose, but libnice still ticks its check timer every 20 ms until it has
// run out: 15 s of about 50 wake-ups a second at the start of every session.
// Ready components are not failed by it, so the wait ends at once (libnice's
// least value, 50 ms; a smaller one is ignored and the wait stays 15 s).
constexpr guint kReadyIdleTimeoutMs = 50;
// How often a connectivity check is sent before its pair fails. libnice
// 0.1.21 sends its default of 3 at 0, 0.5 and 1.5 s and gives up at 2 s,
// so at 50 % loss each way (a quarter of the round trips survive) a check
// fails with probability 0.42, and the controlling side's pair, once
// failed, is not checked again: ICE then failed 15 s later in 3 of 4 runs.
// 5 are sent at 0, 0.5, 1.5, 3.5 and 7.5 s (libnice doubles the interval
// and gives up half an interval after the last, at 11.5 s): a check fails
// with probability 0.24. A peer that never answers is declared failed
// about 25 s after the checks start instead of 17 (11.5 s of checks, then
// the wait above), within the connection's 30 s limit. Gathering's requests to
// a STUN server read the same property, so it is raised only once
// gathering is done: an unreachable STUN server still costs 2 s.
constexpr guint kCheckTransmissions = 5;
// How long after both descriptions are complete the peer has to be heard
// (a check of its own, or an answer to one of ours) before the transport
// fails with "no candidate pair": a peer that can reach us at all checks
// within a second of receiving our description, and under heavy loss its
// retransmitted checks still arrive within a few. Without it, a pair that
// cannot work took libnice's 11.5 s of checks plus its idle wait (25 s),
// or the connection's own 30 s limit, with nothing said in between.
constexpr std::chrono::seconds kNoPairAfter{8};
constexpr guint kComponent = 1;
// Socket buffers of the agent's UDP sockets (base/socket_buffers.hpp).
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// How often consent is looked at: renewals are counted from the previous
// look, so consent never lasts longer than kConsentLifetime after the proof
// (it may end up to this much sooner).
constexpr std::chrono::seconds kConsentLook{5};

// What sending needs, shared with the senders on other threads: its own
// reference to the agent, never the transport, so that a sender never ends
// up destroying the transport (which must happen on the executor). Its
// `stopped` is the transport's: once set, nothing is sent or received.
struct SendPath {
  AgentPtr agent;
  guint stream = 0;
  std::atomic<bool> stopped{false};
  // RFC 7675 §5.1: once consent has expired, nothing more is sent.
  std::atomic<bool> consent_expired{false};

  bool send(std::span<const std::byte> datagram) const noexcept {
    if (stopped.load(std::memory_order_relaxed) || consent_expired.load(std::memory_order_relaxed) || !agent) {
      return false;
    }
    const gint sent = nice_agent_send(agent.get(), stream, kComponent, static_cast<guint>(datagram.size()),
                                      reinterpret_cast<const gchar*>(datagram.data()));
    return sent == static_cast<gint>(datagram.size());
  }
};

void free_candidate(gpointer candidate) {
  nice_candidate_free(static_cast<NiceCandidate*>(candidate));
}

[[nodiscard]] std::string address_text(const NiceAddress& address) {
  std::array<gchar, NICE_ADDRESS_STRING_LEN> text{};
  nice_address_to_string(&address, text.data());
  return text.data();
}

[[nodiscard]] sdp::CandidateType candidate_type(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return sdp::CandidateType::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return sdp::CandidateType::PeerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED:
      return sdp::CandidateType::Relayed;
    case NICE_CANDIDATE_TYPE_HOST:
    default:
      return sdp::CandidateType::Host;
  }
}

[[nodiscard]] NiceCandidateType nice_type(sdp::CandidateType type) {
  switch (type) {
    case sdp::CandidateType::ServerReflexive:
      return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case sdp::CandidateType::PeerReflexive:
      return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case sdp::CandidateType::Relayed:
      return NICE_CANDIDATE_TYPE_RELAYED;
    case sdp::CandidateType::Host:
      break;
  }
  return NICE_CANDIDATE_TYPE_HOST;
}

// TURN over TLS reaches the agent as TURN over TCP to a local TLS bridge:
// libnice's own TLS relay type is plain TCP in RFC 5245 mode.
[[nodiscard]] NiceRelayType relay_type(IceServerKind kind) {
  switch (kind) {
    case IceServerKind::TurnTcp:
    case IceServerKind::TurnTls:
      return NICE_RELAY_TYPE_TURN_TCP;
    case IceServerKind::TurnUdp:
    case IceServerKind::Stun:
      break;
  }
  return NICE_RELAY_TYPE_TURN_UDP;
}

// libnice and GLib report through g_log; their warnings go to our log
// instead of raw lines on standard error.
void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto handler = [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
      auto& log = stack_log();
      if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        log.warn("ICE: {}: {}", domain != nullptr ? domain : "glib", message != nullptr ? message : "");
      } else {
        log.debug("ICE: {}: {}", domain != nullptr ? domain : "glib", message != nullptr ? message : "");
      }
    };
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libnice", "libnice-stun", "libnice-socket", "GLib", "GLib-GObject", "GLib-GIO"}) {
      g_log_set_handler(domain, levels, handler, nullptr);
    }
  });
}

class NiceIceTransport final : public IceTransport, public std::enable_shared_from_this<NiceIceTransport> {
 public:
  explicit NiceIceTransport(IceTransportConfig config) : config_(std::move(config)), log_(stack_logger()) {}

  ~NiceIceTransport() override { shut_down(); }

  [[nodiscard]] base::Status start();

  [[nodiscard]] IceCredentials local_credentials() const override {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    IceCredentials credentials;
    if (nice_agent_get_local_credentials(agent_.get(), stream_, &ufrag, &pwd)) {
      credentials.ufrag = ufrag;
      credentials.pwd = pwd;
    }
    g_free(ufrag);
    g_free(pwd);
    return credentials;
  }

  void set_controlling(bool controlling) override {
    g_object_set(agent_.get(), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  }

  [[nodiscard]] base::Status gather() override {
    gathering_started_ = true;
    if (!nice_agent_gather_candidates(agent_.get(), stream_)) {
      return base::fail("ICE candidate gathering could not start: no local address could be bound");
    }
    return {};
  }

  [[nodiscard]] std::vector<sdp::Candidate> local_candidates() const override {
    std::vector<sdp::Candidate> result;
    GSList* list = nice_agent_get_local_candidates(agent_.get(), stream_, kComponent);
    for (GSList* item = list; item != nullptr; item = item->next) {
      const auto* candidate = static_cast<const NiceCandidate*>(item->data);
      if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
        continue;
      }
      sdp::Candidate out;
      out.foundation = candidate->foundation;
      out.component = candidate->component_id;
      out.priority = candidate->priority;
      out.address = address_text(candidate->addr);
      out.port = static_cast<std::uint16_t>(nice_address_get_port(&candidate->addr));
      out.type = candidate_type(candidate->type);
      if (out.type != sdp::CandidateType::Host && nice_address_is_valid(&candidate->base_addr)) {
        out.related_address = address_text(candidate->base_addr);
        out.related_port = static_cast<std::uint16_t>(nice_address_get_port(&candidate->base_addr));
      }
      result.push_back(std::move(out));
    }
    g_slist_free_full(list, free_candidate);
    return result;
  }

  [[nodiscard]] base::Status set_remote(const std::string& ufrag, const std::string& pwd,
                                        const std::vector<sdp::Candidate>& candidates, std::size_t named) override {
    auto selected =
        select_remote_candidates(config_.local, candidates, !gathering_started_, !config_.servers.turn.empty());
    // The peer's candidates that are names may be of any family: then only
    // the checks can tell.
    if (!selected.no_pair_reason.empty() && named == 0) {
      return base::fail("no candidate pair: " + selected.no_pair_reason);
    }
    if (!nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str())) {
      return base::fail("the ICE agent refused the remote credentials");
    }
    if (selected.gather_link_local) {
      for (const auto& text : config_.local.link_local) {
        if (NiceAddress address; nice_address_set_from_string(&address, text.c_str())) {
          nice_agent_add_local_address(agent_.get(), &address);
        }
      }
    }
    GSList* list = nullptr;
    std::size_t usable = 0;
    for (const auto& candidate : selected.usable) {
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, candidate.address.c_str())) {
        ++selected.left_out;
        continue;
      }
      nice_address_set_port(&address, candidate.port);
      NiceCandidate* nice = nice_candidate_new(nice_type(candidate.type));
      nice->transport = NICE_CANDIDATE_TRANSPORT_UDP;
      nice->addr = address;
      nice->priority = candidate.priority;
      nice->stream_id = stream_;
      nice->component_id = kComponent;
      g_strlcpy(nice->foundation, candidate.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
      if (!candidate.related_address.empty()) {
        nice_address_init(&nice->base_addr);
        if (nice_address_set_from_string(&nice->base_addr, candidate.related_address.c_str())) {
          nice_address_set_port(&nice->base_addr, candidate.related_port);
        }
      }
      list = g_slist_append(list, nice);
      ++usable;
    }
    const int added = usable == 0 ? 0 : nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, list);
    g_slist_free_full(list, free_candidate);
    if (added < 0) {
      return base::fail("the ICE agent refused the remote candidates");
    }
    log_->info("ICE: {} remote candidate(s) set, {} left out", added, selected.left_out);
    remote_set_ = true;
    arm_no_pair_timer();
    return {};
  }

  bool send(std::span<const std::byte> datagram) noexcept override { return send_path_->send(datagram); }

  [[nodiscard]] DatagramSender datagram_sender() const override {
    return [path = send_path_](std::span<const std::byte> datagram) { return path->send(datagram); };
  }

  void renew_consent() noexcept override {
    // Expired consent is final (RFC 7675 §5.1), whatever arrives later.
    if (send_path_->consent_expired.load(std::memory_order_relaxed)) {
      return;
    }
    renewed_ = true;
    ever_renewed_ = true;
    if (quiet_) {
      quiet_ = false;
      consent_from_ = Clock::now();
      log_->info("ICE: the peer is heard again");
      post_state(IceState::Connected);
    }
  }

  void stop() override {
    send_path_->stopped.store(true, std::memory_order_relaxed);
    consent_timer_.cancel();
    no_pair_timer_.cancel();
  }

 private:
  static void on_receive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) noexcept;
  static void on_component_state(NiceAgent*, guint, guint, guint state, gpointer self) noexcept;
  static void on_gathering_done(NiceAgent*, guint, gpointer self) noexcept;
  static void on_selected_pair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                               gpointer self) noexcept;
  static void on_binding_request(NiceAgent*, guint, gpointer self) noexcept;
  static void on_closed(GObject*, GAsyncResult*, gpointer self) noexcept;
  static gboolean on_close_timeout(gpointer self) noexcept;

  [[nodiscard]] bool stopped() const noexcept { return send_path_->stopped.load(std::memory_order_relaxed); }
  void enlarge_socket_buffers() noexcept;
  void drain() noexcept;
  void post_state(IceState state) noexcept;
  void start_consent() noexcept;
  void look_at_consent() noexcept;
  void arm_no_pair_timer() noexcept;
  void on_no_pair_timer() noexcept;
  [[nodiscard]] std::string candidates_text() const;
  void shut_down() noexcept;

  using Clock = std::chrono::steady_clock;

  IceTransportConfig config_;
  std::shared_ptr<spdlog::logger> log_;
  MainContextPtr context_;
  std::shared_ptr<MainContextPump> pump_;
  AgentPtr agent_;
  guint stream_ = 0;
  std::shared_ptr<SendPath> send_path_ = std::make_shared<SendPath>();
  bool closed_ = false;  // the agent's closing ended (or timed out)
  // Datagrams read in the current dispatch, and the batch being processed.
  std::vector<std::vector<std::byte>> inbox_;
  std::size_t inbox_count_ = 0;
  std::vector<std::vector<std::byte>> draining_;
  // Consent, from the first connection on (executor thread): it holds from
  // consent_from_ for kConsentLifetime; renewed_ says a proof came since the
  // last look, at last_look_.
  net::steady_timer consent_timer_{*config_.executor};
  bool consent_started_ = false;
  bool renewed_ = false;
  // Silence is reported only once the peer has proved itself: before that
  // the secure transport is still being set up, on its own time limit.
  bool ever_renewed_ = false;
  bool quiet_ = false;  // reported Disconnected, no proof since
  Clock::time_point consent_from_{};
  Clock::time_point last_look_{};
  // Whether the peer was heard at all: a check of its own arrived, or one of
  // ours was answered (executor thread).
  bool gathering_started_ = false;
  bool gathering_done_ = false;
  bool remote_set_ = false;
  bool heard_ = false;
  net::steady_timer no_pair_timer_{*config_.executor};
  // One per "turns:" server; they outlive the agent's connections to them.
  std::vector<std::unique_ptr<TurnTlsBridge>> tls_bridges_;
};

base::Status NiceIceTransport::start() {
  route_glib_logs();
  // Pumped on the executor, which owns the context only while it runs a
  // cycle: sources attached at any other time must wake it.
  context_.reset(g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING));
  pump_ = MainContextPump::start(*config_.executor, context_.get());
  // The nomination mode is construct-only in libnice 0.1.21: a flag here,
  // not a property set later. Its consent freshness is left out (see
  // renew_consent), and so are keepalives that expect an answer: without
  // either, libnice never fails a selected pair, it still answers the
  // peer's consent checks, and its keepalives (Binding indications) keep
  // NAT bindings open.
  agent_.reset(nice_agent_new_full(context_.get(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION));
  if (!agent_) {
    return base::fail("could not create the ICE agent");
  }
  g_object_set(agent_.get(), "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode", FALSE,
               "keepalive-conncheck", FALSE, nullptr);
  g_object_set(agent_.get(), "idle-timeout", kIdleTimeoutMs, nullptr);
  if (const auto& stun = config_.servers.stun) {
    g_object_set(agent_.get(), "stun-server", stun->address.c_str(), "stun-server-port", guint{stun->port}, nullptr);
  }
  stream_ = nice_agent_add_stream(agent_.get(), 1);
  if (stream_ == 0) {
    return base::fail("could not add an ICE stream");
  }
  send_path_->agent.reset(static_cast<NiceAgent*>(g_object_ref(agent_.get())));
  send_path_->stream = stream_;
  for (const auto& text : config_.local.addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) {
      return base::fail("invalid local address " + text);
    }
    // Once one address is added, libnice gathers on the added ones only;
    // its own discovery would skip veth* and docker* interfaces.
    nice_agent_add_local_address(agent_.get(), &address);
  }
  if (config_.local.port != 0) {
    nice_agent_set_port_range(agent_.get(), stream_, kComponent, config_.local.port, config_.local.port);
  }
  for (const auto& turn : config_.servers.turn) {
    std::string address = turn.address;
    std::uint16_t port = turn.port;
    if (turn.kind == IceServerKind::TurnTls) {
      TurnTlsTarget target;
      target.host = turn.host;
      target.address = turn.address;
      target.port = turn.port;
      // The agent connects once from each local IPv4 address it gathers
      // on: the bridge listens on 127.0.0.1, out of reach of IPv6 sockets.
      for (const auto& local : config_.local.addresses) {
        if (ip_version(local) == 4) {
          target.sources.push_back(local);
        }
      }
      target.connections = std::max<std::size_t>(1, target.sources.size());
      auto bridge = TurnTlsBridge::start(std::move(target));
      if (!bridge) {
        return base::fail("could not reach the TURN server " + turn.host + " over TLS", bridge.error());
      }
      address = "127.0.0.1";
      port = (*bridge)->local_port();
      tls_bridges_.push_back(std::move(*bridge));
    }
    if (!nice_agent_set_relay_info(agent_.get(), stream_, kComponent, address.c_str(), port, turn.username.c_str(),
                                   turn.credential.c_str(), relay_type(turn.kind))) {
      return base::fail("the ICE agent refused the TURN server " + turn.host);
    }
  }
  g_signal_connect(agent_.get(), "component-state-changed", G_CALLBACK(&NiceIceTransport::on_component_state), this);
  g_signal_connect(agent_.get(), "candidate-gathering-done", G_CALLBACK(&NiceIceTransport::on_gathering_done), this);
  g_signal_connect(agent_.get(), "new-selected-pair-full", G_CALLBACK(&NiceIceTransport::on_selected_pair), this);
  g_signal_connect(agent_.get(), "initial-binding-request-received", G_CALLBACK(&NiceIceTransport::on_binding_request),
                   this);
  nice_agent_attach_recv(agent_.get(), stream_, kComponent, context_.get(), &NiceIceTransport::on_receive, this);

  std::string where;
  for (const auto& address : config_.local.addresses) {
    where += (where.empty() ? "" : ", ") + address;
  }
  log_->info("ICE: gathering on {} port {}{}{}", where, config_.local.port,
             config_.servers.stun ? ", STUN " + config_.servers.stun->address : std::string(),
             config_.servers.turn.empty() ? std::string()
                                          : ", " + std::to_string(config_.servers.turn.size()) + " TURN server(s)");
  return {};
}

// Executor thread, inside the pump's dispatch; the agent's lock is released.
// libnice reads its socket until it is empty within one dispatch, so the
// datagrams are only taken here and processed once the dispatch has
// returned: under overload the dispatch still ends, and what the processing
// posts (channel events) runs between batches instead of after the backlog.
void NiceIceTransport::on_receive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) noexcept {
  auto* transport = static_cast<NiceIceTransport*>(self);
  if (transport->stopped() || transport->inbox_count_ >= kMaxPendingDatagrams) {
    return;
  }
  auto& inbox = transport->inbox_;
  if (transport->inbox_count_ == inbox.size()) {
    inbox.emplace_back();
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  inbox[transport->inbox_count_].assign(bytes, bytes + length);
  if (transport->inbox_count_++ == 0) {
    // Once per dispatch: GLib blocks a source around its callback by taking
    // the source's descriptors out of the poll set and putting them back,
    // and each of the two signals the context's wakeup: three system calls
    // per dispatch for the pump (two writes and the read that clears them).
    // The socket source that calls us never runs the context from its
    // callback, so it may recurse, and GLib then leaves its descriptors alone.
    if (GSource* source = g_main_current_source(); source != nullptr && g_source_get_can_recurse(source) == FALSE) {
      g_source_set_can_recurse(source, TRUE);
    }
    transport->pump_->after_dispatch([weak = transport->weak_from_this()] {
      if (auto locked = weak.lock()) {
        locked->drain();
      }
    });
  }
}

// Executor thread.
void NiceIceTransport::drain() noexcept {
  std::swap(inbox_, draining_);
  const std::size_t count = std::exchange(inbox_count_, 0);
  for (std::size_t i = 0; i < count && !stopped(); ++i) {
    if (config_.on_datagram) {
      config_.on_datagram(draining_[i]);
    }
  }
  // The slots keep their capacity for the next batches.
  if (inbox_.empty()) {
    std::swap(inbox_, draining_);
  }
}

// Executor thread, when the component is first connected: consent holds
// from the check that selected the pair (RFC 7675 §5.1).
void NiceIceTransport::start_consent() noexcept {
  if (consent_started_ || stopped()) {
    return;
  }
  consent_started_ = true;
  consent_from_ = last_look_ = Clock::now();
  look_at_consent();
}

void NiceIceTransport::look_at_consent() noexcept {
  if (stopped()) {
    return;
  }
  const auto now = Clock::now();
  // A proof since the last look is at least as recent as that look.
  if (std::exchange(renewed_, false)) {
    consent_from_ = std::max(consent_from_, last_look_);
  }
  last_look_ = now;
  const auto expiry = consent_from_ + kConsentLifetime;
  if (now >= expiry) {
    send_path_->consent_expired.store(true, std::memory_order_relaxed);
    log_->warn("ICE: consent expired: nothing authenticated from the peer for {} s", kConsentLifetime.count());
    post_state(IceState::Failed);
    return;
  }
  if (!quiet_ && ever_renewed_ && now - consent_from_ >= kQuietAfter) {
    quiet_ = true;
    log_->info("ICE: nothing authenticated from the peer for {} s", kQuietAfter.count());
    post_state(IceState::Disconnected);
  }
  consent_timer_.expires_at(std::min(now + kConsentLook, expiry));
  consent_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (auto self = weak.lock(); self && !error) {
      self->look_at_consent();
    }
  });
}

void NiceIceTransport::post_state(IceState state) noexcept {
  net::post(*config_.executor, [weak = weak_from_this(), state] {
    if (auto self = weak.lock(); self && self->config_.on_state) {
      self->config_.on_state(state);
    }
  });
}

void NiceIceTransport::on_component_state(NiceAgent* agent, guint, guint, guint state, gpointer self) noexcept {
  auto* transport = static_cast<NiceIceTransport*>(self);
  transport->log_->debug("ICE: component state {}",
                         nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  switch (static_cast<NiceComponentState>(state)) {
    case NICE_COMPONENT_STATE_CONNECTING:
      transport->post_state(IceState::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      transport->heard_ = true;
      if (state == NICE_COMPONENT_STATE_READY) {
        g_object_set(agent, "idle-timeout", kReadyIdleTimeoutMs, nullptr);
      }
      net::post(*transport->config_.executor, [weak = transport->weak_from_this()] {
        if (auto locked = weak.lock()) {
          locked->start_consent();
        }
      });
      transport->post_state(IceState::Connected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      if (!transport->stopped()) {
        transport->log_->error("ICE: no candidate pair: every pair failed its connectivity checks ({})",
                               transport->candidates_text());
      }
      transport->post_state(IceState::Failed);
      break;
    default:
      break;
  }
}

void NiceIceTransport::on_gathering_done(NiceAgent* agent, guint, gpointer self) noexcept {
  auto* transport = static_cast<NiceIceTransport*>(self);
  // Each check reads it when it starts.
  g_object_set(agent, "stun-max-retransmissions", kCheckTransmissions, nullptr);
  transport->enlarge_socket_buffers();
  net::post(*transport->config_.executor, [weak = transport->weak_from_this()] {
    if (auto locked = weak.lock()) {
      locked->gathering_done_ = true;
      locked->arm_no_pair_timer();
      if (locked->config_.on_gathering_done) {
        locked->config_.on_gathering_done();
      }
    }
  });
}

void NiceIceTransport::on_binding_request(NiceAgent*, guint, gpointer self) noexcept {
  static_cast<NiceIceTransport*>(self)->heard_ = true;
}

// Executor thread: from the moment both sides' candidates are known (the
// answer is out, or the answer came in) the peer has kNoPairAfter.
void NiceIceTransport::arm_no_pair_timer() noexcept {
  if (!gathering_done_ || !remote_set_ || stopped()) {
    return;
  }
  no_pair_timer_.expires_after(kNoPairAfter);
  no_pair_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (auto self = weak.lock(); self && !error) {
      self->on_no_pair_timer();
    }
  });
}

void NiceIceTransport::on_no_pair_timer() noexcept {
  if (heard_ || stopped()) {
    return;
  }
  log_->error(
      "ICE: no candidate pair: no connectivity check from the peer arrived and none of ours was answered "
      "within {} s ({})",
      kNoPairAfter.count(), candidates_text());
  post_state(IceState::Failed);
}

std::string NiceIceTransport::candidates_text() const {
  std::string local;
  for (const auto& address : config_.local.addresses) {
    local += (local.empty() ? "" : ", ") + address;
  }
  std::string remote;
  std::size_t count = 0;
  GSList* list = nice_agent_get_remote_candidates(agent_.get(), stream_, kComponent);
  for (GSList* item = list; item != nullptr; item = item->next) {
    if (count++ < 4) {
      const auto* candidate = static_cast<const NiceCandidate*>(item->data);
      remote += (remote.empty() ? "" : ", ") + address_text(candidate->addr);
    }
  }
  g_slist_free_full(list, free_candidate);
  if (count > 4) {
    remote += ", ...";
  }
  return "local " + (local.empty() ? std::string("none") : local) + "; remote " +
         (remote.empty() ? std::string("none") : remote);
}

void NiceIceTransport::on_selected_pair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                                        gpointer self) noexcept {
  auto* transport = static_cast<NiceIceTransport*>(self);
  transport->log_->info("ICE: selected pair {} {}:{} <-> {} {}:{}",
                        sdp::candidate_type_name(candidate_type(local->type)), address_text(local->addr),
                        nice_address_get_port(&local->addr), sdp::candidate_type_name(candidate_type(remote->type)),
                        address_text(remote->addr), nice_address_get_port(&remote->addr));
}

void NiceIceTransport::enlarge_socket_buffers() noexcept {
  GPtrArray* sockets = nice_agent_get_sockets(agent_.get(), stream_, kComponent);
  if (sockets == nullptr) {
    return;
  }
  for (guint i = 0; i < sockets->len; ++i) {
    base::request_socket_buffers(g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i))),
                                 kSocketBufferSize);
  }
  g_ptr_array_unref(sockets);
}

void NiceIceTransport::on_closed(GObject*, GAsyncResult*, gpointer self) noexcept {
  static_cast<NiceIceTransport*>(self)->closed_ = true;
}

gboolean NiceIceTransport::on_close_timeout(gpointer self) noexcept {
  static_cast<NiceIceTransport*>(self)->closed_ = true;
  return G_SOURCE_REMOVE;
}

// Runs the agent's closing (TURN deallocations) to its end on this thread,
// bounded by our own timer; nothing of ours is called back after this.
void NiceIceTransport::shut_down() noexcept {
  stop();
  if (pump_) {
    pump_->stop();
    pump_.reset();
  }
  if (agent_ && g_main_context_acquire(context_.get()) != FALSE) {
    g_main_context_push_thread_default(context_.get());
    NiceAgent* agent = agent_.get();
    nice_agent_attach_recv(agent, stream_, kComponent, context_.get(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_close_async(agent, &NiceIceTransport::on_closed, this);
    GSource* timeout = g_timeout_source_new(kCloseTimeoutMs);
    g_source_set_callback(timeout, &NiceIceTransport::on_close_timeout, this, nullptr);
    g_source_attach(timeout, context_.get());
    while (!closed_) {
      g_main_context_iteration(context_.get(), TRUE);
    }
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(context_.get());
    g_main_context_release(context_.get());
  }
  agent_.reset();
  context_.reset();
  // After the agent: it freed its TURN allocations through the bridges.
  tls_bridges_.clear();
}

}  // namespace

base::Result<std::shared_ptr<IceTransport>> IceTransport::create(IceTransportConfig config) {
  if (config.executor == nullptr) {
    return base::fail("the ICE transport needs an executor");
  }
  auto transport = std::make_shared<NiceIceTransport>(std::move(config));
  if (auto started = transport->start(); !started) {
    return tl::unexpected(started.error());
  }
  return transport;
}

}  // namespace rtc::ice
