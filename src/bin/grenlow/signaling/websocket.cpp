// The WebSocket signaling exchange on Boost.Beast: a blocking client that
// reads one offer envelope on a first connection and writes one answer
// envelope on a second. TLS is OpenSSL through Asio with the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and host-name checks.
// Once its handshake is done, the intake connection withholds every write, so
// nothing at all leaves on it; an intake told to wait for its offer
// (OfferWaitSeconds) instead keeps the connection alive with pings and
// connects again when the endpoint closes it as idle.
#include "signaling/websocket.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "logging.hpp"
#include "signaling/intake_status.hpp"
#include "signaling/peer_auth.hpp"
#include "signaling/session_description_text.hpp"
#include "signaling/session_id.hpp"
#include "signaling/ws_authorization.hpp"
#include "signaling/ws_endpoint.hpp"

namespace grenlow {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The close code of an intake whose offer this run refused (wrong key,
// clock, form), as grenlow-relay passes it on to the offerer (the range of
// codes for applications, RFC 6455 §7.4.2).
constexpr std::uint16_t kRefusedCloseCode = 4001;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kConnectText = "WS: Unable to connect.";
constexpr std::string_view kReceiveText = "WS: Unable to receive.";
constexpr std::string_view kSendText = "WS: Unable to send.";
constexpr std::string_view kNoOfferText = "No offer received from the WS endpoint";
constexpr std::string_view kRefusedText = "WS: the relay refused the offer";
constexpr std::string_view kNoEndpointText = "No WS(S) endpoint specified.";
constexpr std::string_view kMalformedLog = "Malformed response received from the WS endpoint";

// The intake's read time-out when TimeoutCountMax is absent.
constexpr std::uint64_t kDefaultReadTimeoutSeconds = 10;
// Longer time-outs than this cannot be kept by the clock arithmetic; like a
// socket time-out that cannot be set, they leave the read without a limit.
constexpr std::uint64_t kLongestReadTimeoutSeconds = 100ULL * 365 * 24 * 3600;

// An intake waiting for its offer: Beast pings the endpoint once half of
// this has passed without a frame from it, and gives the connection up when
// the whole of it has (a relay that vanished without closing).
constexpr std::chrono::seconds kKeepAliveSilence{20};
// A closing handshake, from either side, ends within this.
constexpr std::chrono::seconds kCloseTimeout{5};
// The pause before connecting again after the endpoint closed an idle intake.
constexpr std::chrono::seconds kReconnectPause{1};

// The TCP connection with a switch that withholds every later write. When
// the endpoint breaks the protocol, Beast answers with a close frame and then
// waits for the endpoint's own close, which a broken endpoint may never send.
// The intake sends nothing after its handshake, so it throws the switch
// before reading: from then on a write reports success but nothing leaves
// (Beast's close frame, like an automatic pong), and the closing steps below
// finish at once, so the read ends with the fault Beast found. The owner then
// drops the connection.
class GatedSocket {
 public:
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit GatedSocket(net::io_context& io) : socket_(io) {}

  [[nodiscard]] executor_type get_executor() noexcept { return socket_.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() noexcept { return socket_; }
  [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  void withhold_writes() noexcept { withholding_ = true; }
  [[nodiscard]] bool withholding() const noexcept { return withholding_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    if (withholding_) {
      ec = {};
      return net::buffer_size(buffers);
    }
    return socket_.write_some(buffers, ec);
  }
  // The throwing forms complete the stream concepts Beast checks; nothing
  // here calls them.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (withholding_) {
            net::post(socket_.get_executor(),
                      beast::bind_front_handler(std::move(handler), beast::error_code{}, net::buffer_size(data)));
          } else {
            socket_.async_write_some(data, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  bool withholding_ = false;
};

// Beast's closing steps (teardown), found by argument-dependent lookup: the
// customization point Beast names for stream types of one's own. With writes
// withheld they finish at once and touch nothing; otherwise they are Beast's.
template <class Handler>
void async_teardown(beast::role_type role, GatedSocket& socket, Handler&& handler) {
  if (socket.withholding()) {
    net::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
    return;
  }
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<GatedSocket>& stream, Handler&& handler) {
  if (stream.next_layer().withholding()) {
    net::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
    return;
  }
  beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<GatedSocket>;
using TlsWs = websocket::stream<ssl::stream<GatedSocket>>;

[[nodiscard]] tl::unexpected<base::Error> fail_with(std::string_view context, std::string cause) {
  return base::fail(context, base::Error(std::move(cause)));
}

// Certificate check at the end of the chain for the URL's host (RFC 6125 via
// OpenSSL's X509_check_host / X509_check_ip_asc). A mismatch is recorded in
// the store context, so the handshake error can name it.
class HostCheck {
 public:
  HostCheck(const std::string& host, bool is_address) : check_(host), is_address_(is_address) {}

  bool operator()(bool preverified, ssl::verify_context& context) const noexcept {
    try {
      if (check_(preverified, context)) return true;
    } catch (...) {
      return false;  // nothing may unwind into OpenSSL
    }
    X509_STORE_CTX* store = context.native_handle();
    if (preverified && X509_STORE_CTX_get_error(store) == X509_V_OK) {
      X509_STORE_CTX_set_error(store, is_address_ ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return false;
  }

 private:
  ssl::host_name_verification check_;
  bool is_address_;
};

// The TCP connection under either stream kind.
template <class Ws>
[[nodiscard]] tcp::socket& tcp_of(Ws& ws) noexcept {
  return beast::get_lowest_layer(ws);
}

// The write switch under either stream kind.
[[nodiscard]] GatedSocket& gate_of(PlainWs& ws) noexcept {
  return ws.next_layer();
}
[[nodiscard]] GatedSocket& gate_of(TlsWs& ws) noexcept {
  return ws.next_layer().next_layer();
}

}  // namespace

struct SignalingConnection::State {
  net::io_context io{1};
  std::optional<ssl::context> tls;
  std::variant<std::monostate, PlainWs, TlsWs> ws;

  // Tells the endpoint the offer was refused (a close frame with
  // kRefusedCloseCode, bounded to a second), then drops the connection.
  void refuse() noexcept {
    std::visit(
        [this](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
            stream.async_close(websocket::close_reason(static_cast<websocket::close_code>(kRefusedCloseCode),
                                                       "answerer refused the offer"),
                               [](const beast::error_code&) {});
            io.restart();
            io.run_for(std::chrono::seconds(1));
          }
        },
        ws);
    drop();
  }

  // Drops the TCP connection: no WebSocket close frame, no TLS close_notify.
  void drop() noexcept {
    std::visit(
        [](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
            beast::error_code ignored;
            tcp_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
            tcp_of(stream).close(ignored);
          }
        },
        ws);
  }
};

SignalingConnection::SignalingConnection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SignalingConnection::SignalingConnection(SignalingConnection&&) noexcept = default;
SignalingConnection& SignalingConnection::operator=(SignalingConnection&&) noexcept = default;
SignalingConnection::~SignalingConnection() {
  if (state_) state_->drop();
}

namespace {

[[nodiscard]] base::Status connect_tcp(tcp::socket& socket, net::io_context& io, const WsEndpoint& endpoint) {
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto addresses = resolver.resolve(endpoint.host, endpoint.port, ec);
  if (ec) return fail_with(kConnectText, "resolving " + endpoint.host + ": " + ec.message());
  net::connect(socket, addresses, ec);
  if (ec) {
    return fail_with(kConnectText, "connecting to " + endpoint.host + " port " + endpoint.port + ": " + ec.message());
  }
  return {};
}

[[nodiscard]] base::Status start_tls(ssl::stream<GatedSocket>& stream, const WsEndpoint& endpoint) {
  beast::error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(HostCheck(endpoint.host, endpoint.host_is_address), ec);
  if (ec) return fail_with(kConnectText, "TLS set-up: " + ec.message());
  // RFC 6066 §3: the server name is a DNS host name, never an IP literal.
  if (!endpoint.host_is_address && SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) != 1) {
    return fail_with(kConnectText, "TLS set-up: the host name cannot be sent as the server name");
  }
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    std::string cause = "TLS handshake: " + ec.message();
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) {
      cause += ": ";
      cause += X509_verify_cert_error_string(verdict);
    }
    return fail_with(kConnectText, std::move(cause));
  }
  return {};
}

template <class Ws>
[[nodiscard]] base::Status open_websocket(Ws& ws, const WsEndpoint& endpoint,
                                          const std::optional<osprel::Secret>& authorization,
                                          const std::optional<std::string>& session) {
  // RFC 6455 §4.1: the handshake carries only its own fields and, when
  // configured, Authorization and the session's name; Beast adds no
  // User-Agent for a client.
  ws.set_option(websocket::stream_base::decorator([authorization, session](websocket::request_type& request) {
    if (authorization) request.set(http::field::authorization, authorization->expose());
    if (session) request.set(kSessionHeader, *session);
  }));
  // One message is one frame, whatever its size.
  ws.auto_fragment(false);

  beast::error_code ec;
  websocket::response_type response;
  ws.handshake(response, endpoint.host_header, endpoint.target, ec);
  if (ec) {
    std::string cause = "WebSocket handshake: " + ec.message();
    if (ec == websocket::error::upgrade_declined) {
      cause += " (HTTP " + std::to_string(response.result_int()) + " " + std::string(response.reason()) + ")";
    }
    return fail_with(kConnectText, std::move(cause));
  }
  return {};
}

// How the first message ended, when it was not a text message.
enum class FirstMessage { Text, Binary, Ping, Pong, Close };

[[nodiscard]] std::string_view describe(FirstMessage kind) noexcept {
  switch (kind) {
    case FirstMessage::Binary:
      return "the first message was binary, not text";
    case FirstMessage::Ping:
      return "the first message was a ping, not text";
    case FirstMessage::Pong:
      return "the first message was a pong, not text";
    case FirstMessage::Close:
      return "the first message was a close frame, not text";
    case FirstMessage::Text:
      break;
  }
  return "the first message was not text";
}

struct Received {
  FirstMessage kind = FirstMessage::Text;
  std::string text;
  std::uint16_t close_code = 0;  // the endpoint's close frame (Close only)
};

// Waits for the first message without sending anything: writes are withheld
// from here on. A control frame that comes first makes the message not text;
// the connection is dropped on the spot (a pong needs no reply, so the read
// would otherwise go on).
//
// The time-out bounds every wait for the socket, like a socket receive
// time-out: the read fails when nothing arrives for that long. Asio's
// blocking calls wait again after an SO_RCVTIMEO expiry, so the read runs
// asynchronously here and the caller's thread drives it.
template <class Ws>
[[nodiscard]] base::Result<Received> read_first_message(Ws& ws, net::io_context& io,
                                                        std::optional<std::chrono::seconds> timeout) {
  gate_of(ws).withhold_writes();
  std::optional<FirstMessage> control;
  ws.control_callback([&ws, &control](websocket::frame_type frame, beast::string_view) {
    if (!control) {
      control = frame == websocket::frame_type::ping   ? FirstMessage::Ping
                : frame == websocket::frame_type::pong ? FirstMessage::Pong
                                                       : FirstMessage::Close;
    }
    beast::error_code ignored;
    tcp_of(ws).close(ignored);
  });

  beast::flat_buffer buffer;
  std::optional<beast::error_code> outcome;
  ws.async_read(buffer, [&outcome](beast::error_code ec, std::size_t) { outcome = ec; });

  bool timed_out = false;
  io.restart();
  while (!outcome) {
    const std::size_t ran = timeout ? io.run_one_for(*timeout) : io.run_one();
    if (ran == 0 && !outcome) {
      // Nothing happened for a whole time-out (or nothing is left to run):
      // drop the connection and let the read finish with its abort.
      timed_out = !io.stopped();
      beast::error_code ignored;
      tcp_of(ws).close(ignored);
      io.restart();
      io.run();
      if (!outcome) outcome = beast::error_code(net::error::operation_aborted);
    }
  }
  ws.control_callback();

  if (control) return Received{*control, {}};
  if (timed_out) return fail_with(kReceiveText, beast::error_code(beast::error::timeout).message());
  if (*outcome) return fail_with(kReceiveText, outcome->message());
  if (!ws.got_text()) return Received{FirstMessage::Binary, {}};
  return Received{FirstMessage::Text, beast::buffers_to_string(buffer.data())};
}

// Waits for the first message while keeping the connection alive: Beast
// answers the endpoint's pings and sends its own when the connection has
// been silent, so control frames are not the first message here. A close
// frame from the endpoint ends the wait with its code. The deadline (none:
// no limit) bounds the whole wait.
template <class Ws>
[[nodiscard]] base::Result<Received> wait_for_first_message(
    Ws& ws, net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline) {
  ws.set_option(websocket::stream_base::timeout{kCloseTimeout, kKeepAliveSilence, true});
  bool close_frame = false;
  ws.control_callback([&close_frame](websocket::frame_type frame, beast::string_view) {
    if (frame == websocket::frame_type::close) close_frame = true;
  });

  beast::flat_buffer buffer;
  std::optional<beast::error_code> outcome;
  ws.async_read(buffer, [&outcome](beast::error_code ec, std::size_t) { outcome = ec; });

  bool timed_out = false;
  io.restart();
  while (!outcome) {
    const std::size_t ran = deadline ? io.run_one_until(*deadline) : io.run_one();
    if (ran == 0 && !outcome) {
      // The read ends with its abort once the socket is closed; Beast's
      // keep-alive timer is left pending, not waited for.
      timed_out = !io.stopped();
      beast::error_code ignored;
      tcp_of(ws).close(ignored);
      io.restart();
      while (!outcome && io.run_one() != 0) {
      }
      if (!outcome) outcome = beast::error_code(net::error::operation_aborted);
    }
  }
  ws.control_callback();

  if (close_frame) return Received{FirstMessage::Close, {}, static_cast<std::uint16_t>(ws.reason().code)};
  if (timed_out) return fail_with(kReceiveText, beast::error_code(beast::error::timeout).message());
  if (*outcome) return fail_with(kReceiveText, outcome->message());
  if (!ws.got_text()) return Received{FirstMessage::Binary, {}};
  return Received{FirstMessage::Text, beast::buffers_to_string(buffer.data())};
}

// The end of the wait for the offer when OfferWaitSeconds sets one.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> offer_deadline(std::uint64_t seconds) noexcept {
  if (seconds == 0 || seconds > kLongestReadTimeoutSeconds) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

[[nodiscard]] std::optional<std::chrono::seconds> intake_timeout(const osprel::ConnectionConfig& config) noexcept {
  const std::uint64_t seconds = config.TimeoutCountMax.value_or(kDefaultReadTimeoutSeconds);
  if (seconds == 0 || seconds > kLongestReadTimeoutSeconds) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

base::Result<SignalingConnection> connect_signaling_endpoint(const osprel::ConnectionConfig& config) {
  auto authorization = ws_authorization_value(config);
  if (!authorization) return tl::unexpected(authorization.error());
  if (!config.PublishEndpoint) return base::fail(std::string(kNoEndpointText));
  const auto endpoint = parse_ws_endpoint(*config.PublishEndpoint);
  if (!endpoint) return tl::unexpected(endpoint.error());

  auto state = std::make_unique<SignalingConnection::State>();
  SignalingConnection connection(std::move(state));
  SignalingConnection::State& s = connection.state();
  beast::error_code ec;

  if (!endpoint->tls) {
    auto& ws = s.ws.emplace<PlainWs>(s.io);
    if (auto connected = connect_tcp(tcp_of(ws), s.io, *endpoint); !connected) return tl::unexpected(connected.error());
    if (auto opened = open_websocket(ws, *endpoint, *authorization, config.SessionId); !opened) {
      return tl::unexpected(opened.error());
    }
    return connection;
  }

  auto& context = s.tls.emplace(ssl::context::tls_client);
  context.set_default_verify_paths(ec);
  if (ec) return fail_with(kConnectText, "loading the trusted certificates: " + ec.message());
  auto& ws = s.ws.emplace<TlsWs>(s.io, context);
  if (auto connected = connect_tcp(tcp_of(ws), s.io, *endpoint); !connected) return tl::unexpected(connected.error());
  if (auto secured = start_tls(ws.next_layer(), *endpoint); !secured) return tl::unexpected(secured.error());
  if (auto opened = open_websocket(ws, *endpoint, *authorization, config.SessionId); !opened) {
    return tl::unexpected(opened.error());
  }
  return connection;
}

base::Result<std::string> receive_ws_offer(const osprel::ConnectionConfig& config) {
  // OfferWaitSeconds present: wait that long in all (0: without a limit),
  // across as many connections as the endpoint's idle closes make.
  const bool waiting = config.OfferWaitSeconds.has_value();
  const auto deadline = offer_deadline(config.OfferWaitSeconds.value_or(0));
  while (true) {
    auto connection = connect_signaling_endpoint(config);
    if (!connection) return tl::unexpected(connection.error());
    SignalingConnection::State& s = connection->state();

    // Only the envelope mode lets the intake read; otherwise the connection
    // is dropped unread and no offer comes of this run.
    if (auto mode = check_peer_auth_mode(config); !mode) {
      s.drop();
      return base::fail(kNoOfferText, mode.error());
    }
    report_intake_step(IntakeStep::Waiting);

    const auto timeout = intake_timeout(config);
    auto received = std::visit(
        [&](auto& ws) -> base::Result<Received> {
          if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            return base::fail(std::string(kReceiveText));
          } else if (waiting) {
            return wait_for_first_message(ws, s.io, deadline);
          } else {
            return read_first_message(ws, s.io, timeout);
          }
        },
        s.ws);
    if (!received) return tl::unexpected(received.error());

    // RFC 6455 §7.4.1: 1001, the endpoint is going away (a relay closes an
    // intake that waited past its idle time-out): wait on a new connection.
    const bool idle_close = received->kind == FirstMessage::Close &&
                            received->close_code == static_cast<std::uint16_t>(websocket::close_code::going_away);
    if (waiting && idle_close && (!deadline || std::chrono::steady_clock::now() + kReconnectPause < *deadline)) {
      log().info("The WS endpoint closed the waiting connection (going away); connecting again.");
      s.drop();
      std::this_thread::sleep_for(kReconnectPause);
      continue;
    }
    if (received->kind != FirstMessage::Text) {
      log().error("{}", kMalformedLog);
      s.drop();
      return fail_with(kNoOfferText, std::string(describe(received->kind)));
    }
    report_intake_step(IntakeStep::Offer);

    auto offer_text = open_peer_message(received->text, config);
    if (!offer_text) {
      // A named session tells the relay at once, so the offerer need not
      // wait out its time-out (without a name the relay could not tell
      // whose offer it was).
      if (config.SessionId) s.refuse();
      return tl::unexpected(offer_text.error());
    }
    s.drop();
    return offer_text;
  }
}

base::Status publish_ws_answer(const rtc::RTCSessionDescription& description, const osprel::ConnectionConfig& config) {
  auto answer_text = encode_session_description(description);
  if (!answer_text) return tl::unexpected(answer_text.error());

  auto connection = connect_signaling_endpoint(config);
  if (!connection) return tl::unexpected(connection.error());
  SignalingConnection::State& s = connection->state();

  // Sealed once connected, so the envelope's time is the time of sending.
  auto sealed = seal_peer_message(*answer_text, config);
  if (!sealed) return tl::unexpected(sealed.error());

  beast::error_code ec;
  std::visit(
      [&](auto& ws) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          ec = net::error::not_connected;
        } else {
          ws.text(true);
          ws.write(net::buffer(*sealed), ec);
        }
      },
      s.ws);
  if (ec) return fail_with(kSendText, ec.message());
  s.drop();
  return {};
}

base::Result<std::string> exchange_ws_offer(const std::string& sealed_offer, const osprel::ConnectionConfig& config,
                                            std::chrono::seconds limit) {
  auto connection = connect_signaling_endpoint(config);
  if (!connection) return tl::unexpected(connection.error());
  SignalingConnection::State& s = connection->state();
  const auto deadline = std::chrono::steady_clock::now() + limit;

  return std::visit(
      [&](auto& ws) -> base::Result<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          return base::fail(std::string(kSendText));
        } else {
          beast::error_code ec;
          ws.text(true);
          ws.write(net::buffer(sealed_offer), ec);
          if (ec) return fail_with(kSendText, ec.message());
          auto received = wait_for_first_message(ws, s.io, deadline);
          if (!received) return tl::unexpected(received.error());
          if (received->kind == FirstMessage::Close) {
            const auto& reason = ws.reason();
            return fail_with(kRefusedText, "closed with " + std::to_string(received->close_code) +
                                               (reason.reason.empty()
                                                    ? std::string()
                                                    : ": " + std::string(reason.reason.data(), reason.reason.size())));
          }
          if (received->kind != FirstMessage::Text)
            return fail_with(kRefusedText, std::string(describe(received->kind)));
          // The relay closes once the answer is out; no need to wait for it.
          s.drop();
          return std::move(received->text);
        }
      },
      s.ws);
}

}  // namespace grenlow
