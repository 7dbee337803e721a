// The peer connection: offer/answer, the ICE transport, the association that
// is built once the remote description is known and started once ICE has a
// pair, the connection and gathering states, and the events to the handler.
//
// Threads: everything here runs on the executor thread. The ICE transport
// posts its events there; the association reports there; events to the
// handler are posted there too, never called from inside an API call.
#include "pc/peer_connection_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>
#include <utility>
#include <vector>

#include "dcep/data_channel.hpp"
#include "dtls/certificate.hpp"
#include "ice/ice_servers.hpp"
#include "ice/ice_transport.hpp"
#include "ice/local_addresses.hpp"
#include "log.hpp"
#include "pc/connection_state.hpp"
#include "sdp/sdp_reader.hpp"
#include "sdp/sdp_writer.hpp"

namespace rtc::pc {
namespace {

namespace net = boost::asio;

constexpr const char* kDataMid = "0";

[[nodiscard]] const char* gathering_name(RTCIceGatheringState state) {
  switch (state) {
    case RTCIceGatheringState::New:
      return "New";
    case RTCIceGatheringState::Gathering:
      return "Gathering";
    case RTCIceGatheringState::Complete:
      return "Complete";
    case RTCIceGatheringState::Unspecified:
      break;
  }
  return "Unspecified";
}

[[nodiscard]] std::uint64_t random_session_id() {
  std::random_device device;
  // RFC 8866 §5.2 / JSEP §5.2.1: a 63-bit number.
  const std::uint64_t high = device();
  const std::uint64_t low = device();
  return ((high << 32U) | low) & 0x7fffffffffffffffULL;
}

class PeerConnectionImpl final : public RTCPeerConnection, public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  PeerConnectionImpl(net::io_context& executor, std::shared_ptr<RTCPeerConnectionEventHandler> handler,
                     AssociationFactory make_association, std::shared_ptr<const dtls::Certificate> certificate,
                     std::size_t max_message_size)
      : executor_(executor),
        handler_(std::move(handler)),
        make_association_(std::move(make_association)),
        certificate_(std::move(certificate)),
        max_message_size_(max_message_size == 0 ? kLocalMaxMessageSize : max_message_size),
        timer_(executor),
        log_(stack_logger()),
        session_id_(random_session_id()) {}

  // May run on any thread (the owner may drop its handle anywhere); the
  // association lives on the executor, so its close is posted there.
  ~PeerConnectionImpl() override {
    if (association_ && !closed_) {
      net::post(executor_, [association = std::move(association_)] { association->close(); });
    }
  }

  [[nodiscard]] base::Status init(ice::LocalAddresses local, ice::IceServers servers) {
    ice::IceTransportConfig config;
    config.executor = &executor_;
    config.local = std::move(local);
    config.servers = std::move(servers);
    config.on_state = [weak = weak_from_this()](ice::IceState state) {
      if (auto self = weak.lock()) {
        self->on_ice_state(state);
      }
    };
    config.on_gathering_done = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->on_gathering_done();
      }
    };
    config.on_datagram = [weak = weak_from_this()](std::span<const std::byte> datagram) {
      if (auto self = weak.lock()) {
        self->on_datagram(datagram);
      }
    };
    auto ice = ice::IceTransport::create(std::move(config));
    if (!ice) {
      return tl::unexpected(ice.error());
    }
    ice_ = std::move(*ice);
    return {};
  }

  [[nodiscard]] base::Result<std::shared_ptr<RTCDataChannel>> create_data_channel(std::string label,
                                                                                  DataChannelInit init) override {
    if (closed_) {
      return base::fail("the peer connection is closed");
    }
    auto settings = dcep::ChannelSettings::from_init(std::move(label), init);
    if (!settings) {
      return tl::unexpected(settings.error());
    }
    if (const auto id = settings->negotiated_id;
        id && std::any_of(unopened_.begin(), unopened_.end(), [&](const auto& waiting) {
          return waiting->settings().negotiated_id == id && waiting->state() != dcep::ChannelState::Closed;
        })) {
      return base::fail("stream id " + std::to_string(*id) + " is not available");
    }
    auto channel = std::make_shared<dcep::DataChannel>(executor_, std::move(*settings));
    if (association_connected_) {
      if (auto opened = association_->open_channel(channel); !opened) {
        return tl::unexpected(opened.error());
      }
      return channel;
    }
    unopened_.push_back(channel);
    return channel;
  }

  [[nodiscard]] base::Result<RTCSessionDescription> create_offer() override {
    if (closed_) {
      return base::fail("the peer connection is closed");
    }
    if (role_ == Role::Answerer || local_set_) {
      return base::fail("renegotiation is not supported: the session already has an offer and an answer");
    }
    sdp::LocalDescription offer = base_description(true);
    offer.setup = sdp::Setup::ActPass;  // RFC 5763 §5: the offerer says actpass
    offer.sections.emplace_back(sdp::DataSection{kDataMid, sdp::SctpForm::Modern, kDefaultSctpPort, max_message_size_});
    pending_ = offer;
    return RTCSessionDescription{RTCSdpType::Offer, sdp::write_description(offer)};
  }

  [[nodiscard]] base::Result<RTCSessionDescription> create_answer() override {
    if (closed_) {
      return base::fail("the peer connection is closed");
    }
    if (role_ != Role::Answerer || !remote_) {
      return base::fail("an answer needs a remote offer first");
    }
    if (local_set_) {
      return base::fail("renegotiation is not supported: the session already has an answer");
    }
    sdp::LocalDescription answer = base_description(false);
    answer.setup = dtls_client_ ? sdp::Setup::Active : sdp::Setup::Passive;
    for (std::size_t i = 0; i < remote_->sections.size(); ++i) {
      const auto& section = remote_->sections[i];
      if (i == remote_->data_section) {
        // Answered in the form of the offer.
        answer.sections.emplace_back(sdp::DataSection{section.mid, remote_->form, kDefaultSctpPort, max_message_size_});
      } else {
        // RFC 3264 §6: media we do not carry is rejected with port 0.
        answer.sections.emplace_back(sdp::RejectedSection{
            section.media, section.proto, section.formats.empty() ? "0" : section.formats.front(), section.mid});
      }
    }
    pending_ = answer;
    return RTCSessionDescription{RTCSdpType::Answer, sdp::write_description(answer)};
  }

  [[nodiscard]] base::Status set_local_description(RTCSessionDescription description) override {
    if (closed_) {
      return base::fail("the peer connection is closed");
    }
    if (local_set_) {
      return base::fail("renegotiation is not supported: the local description is already set");
    }
    const bool offer = description.type == RTCSdpType::Offer;
    if (!offer && description.type != RTCSdpType::Answer) {
      return base::fail("only an offer or an answer can be set as local description");
    }
    if (!pending_ || pending_->is_offer != offer ||
        (!description.sdp.empty() && description.sdp != sdp::write_description(*pending_))) {
      return base::fail(offer ? "the local offer is not the one created by create_offer"
                              : "the local answer is not the one created by create_answer");
    }
    if (offer) {
      role_ = Role::Offerer;
      // RFC 8445 §6.1.1: the offerer takes the controlling role.
      ice_->set_controlling(true);
    }
    local_ = std::move(*pending_);
    pending_.reset();
    local_set_ = true;
    set_gathering(RTCIceGatheringState::Gathering);
    if (auto gathering = ice_->gather(); !gathering) {
      return gathering;
    }
    return {};
  }

  [[nodiscard]] base::Status set_remote_description(RTCSessionDescription description) override {
    if (closed_) {
      return base::fail("the peer connection is closed");
    }
    if (remote_) {
      return base::fail("renegotiation is not supported: the remote description is already set");
    }
    const bool offer = description.type == RTCSdpType::Offer;
    if (offer) {
      if (role_ != Role::None || local_set_) {
        return base::fail("a remote offer cannot be set after a local offer");
      }
    } else if (description.type == RTCSdpType::Answer) {
      if (role_ != Role::Offerer || !local_set_) {
        return base::fail("a remote answer needs a local offer first");
      }
    } else {
      return base::fail("only an offer or an answer can be set as remote description");
    }
    auto remote = sdp::read_description(description.sdp);
    if (!remote) {
      return base::fail("the remote description cannot be used", remote.error());
    }
    if (!offer && remote->sections.at(remote->data_section).mid != kDataMid &&
        !remote->sections.at(remote->data_section).mid.empty()) {
      return base::fail("the remote answer does not answer our data channel section");
    }
    if (remote->skipped_candidates > 0) {
      log_->info("PC: {} remote candidate(s) skipped (mDNS names, TCP, other components)", remote->skipped_candidates);
    }

    const auto setup = remote->setup.value_or(sdp::Setup::Active);  // RFC 4145 §4: absent means active
    if (offer) {
      role_ = Role::Answerer;
      // RFC 5763 §5 and RFC 8842 §5.3: answer active to actpass or passive.
      dtls_client_ = setup != sdp::Setup::Active;
    } else {
      if (setup == sdp::Setup::ActPass) {
        log_->warn("PC: the remote answer says a=setup:actpass; taking the DTLS client role");
      }
      dtls_client_ = setup != sdp::Setup::Active;
    }
    // RFC 8445 §6.1.1: with a lite peer the full agent controls.
    ice_->set_controlling(role_ == Role::Offerer || remote->ice_lite);
    if (auto set = ice_->set_remote(remote->ice_ufrag, remote->ice_pwd, remote->candidates, remote->named_candidates);
        !set) {
      return set;
    }
    remote_ = std::move(*remote);
    return build_association();
  }

  [[nodiscard]] std::optional<RTCSessionDescription> local_description() const override {
    if (!local_) {
      return std::nullopt;
    }
    sdp::LocalDescription description = *local_;
    description.candidates =
        gathering_ == RTCIceGatheringState::Complete ? local_candidates_ : ice_->local_candidates();
    description.end_of_candidates = gathering_ == RTCIceGatheringState::Complete;
    return RTCSessionDescription{description.is_offer ? RTCSdpType::Offer : RTCSdpType::Answer,
                                 sdp::write_description(description)};
  }

  [[nodiscard]] RTCPeerConnectionState connection_state() const override { return state_.state(); }
  [[nodiscard]] RTCIceGatheringState ice_gathering_state() const override { return gathering_; }

  void close() override {
    if (closed_) {
      return;
    }
    closed_ = true;
    timer_.cancel();
    end_unopened_channels("the peer connection closed");
    if (association_) {
      association_->close();
    }
    if (state_.on_close()) {
      report_state();
    }
  }

 private:
  enum class Role { None, Offerer, Answerer };

  [[nodiscard]] sdp::LocalDescription base_description(bool is_offer) const {
    sdp::LocalDescription description;
    description.is_offer = is_offer;
    description.session_id = session_id_;
    description.session_version = 2;
    const auto credentials = ice_->local_credentials();
    description.ice_ufrag = credentials.ufrag;
    description.ice_pwd = credentials.pwd;
    description.fingerprint_sha256 = certificate_->fingerprint_sha256();
    return description;
  }

  [[nodiscard]] base::Status build_association() {
    AssociationConfig config;
    config.executor = &executor_;
    config.certificate = certificate_;
    config.dtls_client = dtls_client_;
    config.remote_fingerprint_sha256 = remote_->fingerprint_sha256;
    config.local_sctp_port = kDefaultSctpPort;
    config.remote_sctp_port = remote_->sctp_port;
    config.remote_max_message_size = remote_->max_message_size;
    // Not the transport itself: it ends with the peer connection, on the
    // executor, whoever still holds the association or sends last.
    config.send_datagram = [send = ice_->datagram_sender()](std::span<const std::byte> datagram) {
      (void)send(datagram);
    };
    config.on_state = [weak = weak_from_this()](AssociationState state, const std::string& reason) {
      if (auto self = weak.lock()) {
        self->on_association_state(state, reason);
      }
    };
    config.on_remote_channel = [weak = weak_from_this()](std::shared_ptr<RTCDataChannel> channel) {
      if (auto self = weak.lock(); self && !self->closed_) {
        net::post(self->executor_, [handler = self->handler_, channel = std::move(channel)] {
          if (handler) {
            handler->on_data_channel(channel);
          }
        });
      }
    };
    auto association = make_association_(std::move(config));
    if (!association) {
      return base::fail("could not set up DTLS and SCTP", association.error());
    }
    association_ = std::move(*association);
    log_->info("PC: DTLS {} role, remote SCTP port {}, remote max message size {}", dtls_client_ ? "client" : "server",
               remote_->sctp_port, remote_->max_message_size);
    return {};
  }

  // The association is up: it carries the channels made so far (but those
  // closed meanwhile) and, from now on, each new one at once.
  void open_waiting_channels() {
    association_connected_ = true;
    for (const auto& channel : std::exchange(unopened_, {})) {
      if (channel->state() == dcep::ChannelState::Closed) {
        continue;
      }
      if (auto opened = association_->open_channel(channel); !opened) {
        log_->warn("PC: data channel \"{}\" could not be opened: {}", channel->label(), opened.error().text());
      }
    }
  }

  // Channels that will never be carried end; `reason`, when not empty, is
  // their error.
  void end_unopened_channels(const std::string& reason) {
    for (const auto& channel : std::exchange(unopened_, {})) {
      channel->set_closed(reason.empty() ? std::nullopt : std::optional<std::string>(reason));
    }
  }

  void start_association() {
    if (association_ && !association_started_ && !closed_) {
      association_started_ = true;
      association_->start();
    }
  }

  void on_ice_state(ice::IceState state) {
    if (closed_) {
      return;
    }
    if (state == ice::IceState::Connected) {
      start_association();
    }
    if (state_.on_ice(state)) {
      report_state();
    }
  }

  void on_gathering_done() {
    if (closed_ || gathering_ == RTCIceGatheringState::Complete) {
      return;
    }
    local_candidates_ = ice_->local_candidates();
    log_->info("PC: gathering complete, {} local candidate(s)", local_candidates_.size());
    set_gathering(RTCIceGatheringState::Complete);
  }

  void on_datagram(std::span<const std::byte> datagram) {
    if (closed_ || !association_) {
      return;
    }
    // Data flows only over a working pair, even if the state change that
    // says so has not been handled yet.
    start_association();
    if (association_->receive_datagram(datagram) && ice_) {
      ice_->renew_consent();
    }
  }

  void on_association_state(AssociationState state, const std::string& reason) {
    if (closed_) {
      return;
    }
    if (state == AssociationState::Connected) {
      open_waiting_channels();
    } else if (state == AssociationState::Failed) {
      log_->error("PC: the secure transport failed: {}", reason);
    } else if (state == AssociationState::Closed) {
      log_->info("PC: the peer closed the connection{}{}", reason.empty() ? "" : ": ", reason);
    }
    if (state_.on_association(state)) {
      report_state();
    }
  }

  void on_timer(ConnectionState::Timer which) {
    if (closed_) {
      return;
    }
    if (state_.on_timer(which)) {
      log_->warn("PC: {}", which == ConnectionState::Timer::Disconnected
                               ? "no consent from the peer since it disconnected; the connection failed"
                               : "the connection could not be established in time");
      report_state();
    }
  }

  // Reports the current state and (re)arms the timer it needs.
  void report_state() {
    const auto state = state_.state();
    log_->info("PC: connection state {}", state_name(state));
    if (state == RTCPeerConnectionState::Failed || state == RTCPeerConnectionState::Closed) {
      end_unopened_channels(state == RTCPeerConnectionState::Failed ? "the connection failed" : "");
      if (ice_) {
        ice_->stop();
      }
    }
    const auto which = state_.timer();
    if (which != timer_kind_) {
      timer_kind_ = which;
      timer_.cancel();
      if (which != ConnectionState::Timer::None) {
        timer_.expires_after(which == ConnectionState::Timer::Disconnected ? kDisconnectedToFailed
                                                                           : kConnectingToFailed);
        timer_.async_wait([weak = weak_from_this(), which](const boost::system::error_code& error) {
          if (auto self = weak.lock(); self && !error) {
            self->on_timer(which);
          }
        });
      }
    }
    net::post(executor_, [handler = handler_, state] {
      if (handler) {
        handler->on_connection_state(state);
      }
    });
  }

  void set_gathering(RTCIceGatheringState state) {
    if (gathering_ == state) {
      return;
    }
    gathering_ = state;
    log_->info("PC: gathering state {}", gathering_name(state));
    net::post(executor_, [handler = handler_, state] {
      if (handler) {
        handler->on_ice_gathering_state(state);
      }
    });
  }

  net::io_context& executor_;
  std::shared_ptr<RTCPeerConnectionEventHandler> handler_;
  AssociationFactory make_association_;
  std::shared_ptr<const dtls::Certificate> certificate_;
  // Our a=max-message-size.
  std::size_t max_message_size_;
  net::steady_timer timer_;
  ConnectionState::Timer timer_kind_ = ConnectionState::Timer::None;
  std::shared_ptr<spdlog::logger> log_;
  const std::uint64_t session_id_;

  std::shared_ptr<ice::IceTransport> ice_;
  std::shared_ptr<Association> association_;
  bool association_started_ = false;
  bool association_connected_ = false;
  // Made before the association was up; it opens them once it is.
  std::vector<std::shared_ptr<dcep::DataChannel>> unopened_;

  Role role_ = Role::None;
  bool dtls_client_ = false;
  std::optional<sdp::LocalDescription> pending_;  // created, not yet set
  std::optional<sdp::LocalDescription> local_;
  bool local_set_ = false;
  std::optional<sdp::RemoteDescription> remote_;
  std::vector<sdp::Candidate> local_candidates_;

  ConnectionState state_;
  RTCIceGatheringState gathering_ = RTCIceGatheringState::New;
  bool closed_ = false;
};

}  // namespace

base::Result<std::shared_ptr<RTCPeerConnection>> make_peer_connection(
    net::io_context& executor, const RTCConfiguration& configuration,
    std::shared_ptr<RTCPeerConnectionEventHandler> handler, AssociationFactory make_association) {
  auto servers = ice::resolve_ice_servers(configuration.ice_servers);
  if (!servers) {
    return tl::unexpected(servers.error());
  }
  auto interfaces = ice::list_interface_addresses();
  if (!interfaces) {
    return tl::unexpected(interfaces.error());
  }
  auto local = ice::resolve_local_addresses(configuration.listen_addresses, *interfaces);
  if (!local) {
    return tl::unexpected(local.error());
  }
  if (local->loopback_fallback) {
    stack_log().warn("PC: no up IPv4 interface besides loopback; gathering on loopback only");
  }
  auto certificate = dtls::Certificate::generate();
  if (!certificate) {
    return base::fail("could not make the DTLS certificate", certificate.error());
  }
  auto connection = std::make_shared<PeerConnectionImpl>(executor, std::move(handler), std::move(make_association),
                                                         std::move(*certificate), configuration.max_message_size);
  if (auto started = connection->init(std::move(*local), std::move(*servers)); !started) {
    return tl::unexpected(started.error());
  }
  return connection;
}

}  // namespace rtc::pc
