// The relay's connections on Boost.Beast. Each connection walks through:
// (TLS handshake,) HTTP request, checks, WebSocket accept, then reads until it
// ends. An answerer (an Authorization header that matches the configuration)
// and an offerer (no header; the URL token when configured) both join their
// path's pairing, which answers with texts to send and connections to close.
// Every wait has a time-out; every refusal is a close code or an HTTP status
// and one log line.
#include "server.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "static_files.hpp"

namespace relay {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;

// What every connection can be told by the pairing.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the text, then closes normally.
  virtual void send_then_close(std::string text) = 0;
  virtual void close(CloseCode code, std::string reason, bool log) = 0;
  // Drops the TCP connection at once (shutdown).
  virtual void drop() = 0;
};

enum class Role { answerer, offerer };

class Hub {
 public:
  Hub(const RelayConfig& config, net::io_context& io) : config_(config), io_(io) {}

  [[nodiscard]] const RelayConfig& config() const noexcept { return config_; }
  [[nodiscard]] bool stopping() const noexcept { return stopping_; }

  // A slot for a new TCP connection from address; none past the limits.
  [[nodiscard]] std::optional<ConnectionId> admit(const net::ip::address& address) {
    if (stopping_ || open_ >= config_.connections || per_address_[address] >= config_.connections_per_address) {
      if (per_address_[address] == 0) per_address_.erase(address);
      return std::nullopt;
    }
    ++open_;
    ++per_address_[address];
    return ++next_id_;
  }
  void release(const net::ip::address& address) noexcept {
    --open_;
    if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }

  void attach(ConnectionId id, std::weak_ptr<Connection> connection) { connections_[id] = std::move(connection); }
  void detach(ConnectionId id) { connections_.erase(id); }

  // A path may be joined while fewer than the configured number are known.
  [[nodiscard]] bool path_available(const std::string& path) const {
    return paths_.contains(path) || paths_.size() < config_.paths;
  }

  void joined(const std::string& path, ConnectionId id, Role role) {
    if (role == Role::answerer) apply(path, state(path).pairing.answerer_connected(id, Clock::now()));
  }
  void text(const std::string& path, ConnectionId id, Role role, std::string text) {
    PathPairing& pairing = state(path).pairing;
    apply(path, role == Role::answerer ? pairing.answerer_text(id, std::move(text), Clock::now())
                                       : pairing.offerer_offer(id, std::move(text), Clock::now()));
  }
  void left(const std::string& path, ConnectionId id, Role role) {
    if (stopping_ || !paths_.contains(path)) return;
    PathPairing& pairing = state(path).pairing;
    apply(path, role == Role::answerer ? pairing.answerer_closed(id, Clock::now())
                                       : pairing.offerer_closed(id, Clock::now()));
  }

  void stop() {
    stopping_ = true;
    paths_.clear();  // cancels the timers
    auto connections = connections_;
    for (auto& [id, weak] : connections) {
      if (auto connection = weak.lock()) connection->drop();
    }
  }

 private:
  struct PathState {
    explicit PathState(const RelayConfig& config, net::io_context& io) : pairing(config.pairing), timer(io) {}
    PathPairing pairing;
    net::steady_timer timer;
  };

  PathState& state(const std::string& path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) it = paths_.emplace(path, std::make_unique<PathState>(config_, io_)).first;
    return *it->second;
  }

  void apply(const std::string& path, Actions actions) {
    for (Action& action : actions) {
      auto it = connections_.find(action.connection);
      std::shared_ptr<Connection> connection = it == connections_.end() ? nullptr : it->second.lock();
      if (!connection) continue;
      if (action.kind == Action::Kind::send) {
        connection->send_then_close(std::move(action.text));
      } else {
        connection->close(action.code, std::move(action.reason), action.rule_broken);
      }
    }
    schedule(path);
  }

  void schedule(const std::string& path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    PathState& path_state = *it->second;
    if (path_state.pairing.idle()) {
      paths_.erase(it);
      return;
    }
    const auto deadline = path_state.pairing.next_deadline();
    if (!deadline) {
      path_state.timer.cancel();
      return;
    }
    path_state.timer.expires_at(*deadline);
    path_state.timer.async_wait([this, path](const beast::error_code& ec) {
      if (ec || stopping_) return;
      auto found = paths_.find(path);
      if (found == paths_.end()) return;
      apply(path, found->second->pairing.tick(Clock::now()));
    });
  }

  const RelayConfig& config_;
  net::io_context& io_;
  bool stopping_ = false;
  std::size_t open_ = 0;
  ConnectionId next_id_ = 0;
  std::map<net::ip::address, std::size_t> per_address_;
  std::unordered_map<ConnectionId, std::weak_ptr<Connection>> connections_;
  std::map<std::string, std::unique_ptr<PathState>> paths_;
};

// Keeps a connection's place in the hub's counts for as long as it lives.
class Admission {
 public:
  Admission(Hub& hub, ConnectionId id, net::ip::address address) : hub_(hub), id_(id), address_(std::move(address)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    hub_.detach(id_);
    hub_.release(address_);
  }

 private:
  Hub& hub_;
  ConnectionId id_;
  net::ip::address address_;
};

[[nodiscard]] std::optional<std::string> query_token(const boost::urls::url_view& url) {
  auto it = url.params().find("token");
  if (it == url.params().end()) return std::nullopt;
  return std::string((*it).value);
}

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Hub& hub, ConnectionId id, const tcp::endpoint& remote, Args&&... args)
      : hub_(hub),
        admission_(hub, id, remote.address()),
        id_(id),
        who_(remote.address().to_string() + " #" + std::to_string(id)),
        ws_(std::forward<Args>(args)...),
        idle_(ws_.get_executor()) {}

  void start() {
    hub_.attach(id_, this->weak_from_this());
    beast::get_lowest_layer(ws_).expires_after(hub_.config().opening_timeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read_request();
    } else {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](const beast::error_code& ec) {
                                         if (ec) return self->log_end("TLS handshake", ec);
                                         self->read_request();
                                       });
    }
  }

  void send_then_close(std::string text) override {
    if (closing_) return;
    closing_ = true;
    idle_.cancel();
    outgoing_ = std::move(text);
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_),
                    [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                      if (ec) return self->log_end("sending", ec);
                      self->ws_.async_close(websocket::close_code::normal, [self](const beast::error_code&) {});
                    });
  }

  void close(CloseCode code, std::string reason, bool log) override {
    if (closing_) return;
    closing_ = true;
    idle_.cancel();
    if (log) spdlog::warn("{} {}: closed with {}: {}", who_, path_, static_cast<unsigned>(code), reason);
    if (reason.size() > 123) reason.resize(123);
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = this->shared_from_this()](const beast::error_code&) {});
  }

  void drop() override {
    idle_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void log_end(std::string_view during, const beast::error_code& ec) {
    if (ec != net::error::operation_aborted && ec != net::error::eof && ec != websocket::error::closed) {
      spdlog::info("{} {}: {} ended: {}", who_, path_, during, ec.message());
    }
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->log_end("reading the request", ec);
                       self->route();
                     });
  }

  void respond(http::status status, std::string body, bool log) {
    if (log) spdlog::warn("{} {}: refused with HTTP {}: {}", who_, path_, static_cast<unsigned>(status), body);
    auto& request = parser_->get();
    response_.emplace(status, request.version());
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->body() = std::move(body) + "\n";
    response_->keep_alive(false);
    response_->prepare_payload();
    finish_response();
  }

  void finish_response() {
    http::async_write(ws_.next_layer(), *response_,
                      [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                        if (ec) return self->log_end("writing the response", ec);
                        self->drop();
                      });
  }

  void route() {
    auto& request = parser_->get();
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return respond(http::status::bad_request, "malformed request target", true);
    path_ = std::string(url->encoded_path());
    if (!websocket::is_upgrade(request)) {
      const RelayConfig& config = hub_.config();
      if (config.static_dir && (request.method() == http::verb::get || request.method() == http::verb::head)) {
        auto file = read_static_file(*config.static_dir, url->path());
        if (!file) return respond(http::status::not_found, "not found", false);
        response_.emplace(http::status::ok, request.version());
        response_->set(http::field::content_type, file->content_type);
        response_->set(http::field::cache_control, "no-cache");
        if (request.method() == http::verb::get) response_->body() = std::move(file->body);
        response_->keep_alive(false);
        response_->prepare_payload();
        if (request.method() == http::verb::head) response_->content_length(file->body.size());
        return finish_response();
      }
      return respond(http::status::upgrade_required, "this is a WebSocket signaling relay", false);
    }
    auto authorization = request.find(http::field::authorization);
    const auto check = check_authorization(
        authorization == request.end() ? std::nullopt : std::optional<std::string_view>(authorization->value()),
        hub_.config().answerers);
    if (check == AuthorizationCheck::refused) {
      return respond(http::status::unauthorized, "Authorization refused", true);
    }
    if (!hub_.path_available(path_)) return respond(http::status::service_unavailable, "too many paths", true);
    role_ = check == AuthorizationCheck::accepted ? Role::answerer : Role::offerer;
    const bool token_ok =
        role_ == Role::answerer || check_offerer_token(query_token(*url), hub_.config().offerer_token_sha256);

    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(
        websocket::stream_base::timeout{hub_.config().opening_timeout, websocket::stream_base::none(), false});
    ws_.read_message_max(hub_.config().message_bytes);
    ws_.async_accept(request, [self = this->shared_from_this(), token_ok](const beast::error_code& ec) {
      if (ec) return self->log_end("WebSocket handshake", ec);
      if (!token_ok) return self->close(CloseCode::policy_violation, "relay token refused", true);
      self->joined_ = true;
      self->hub_.joined(self->path_, self->id_, self->role_);
      self->arm_idle();
      self->read();
    });
  }

  // An answerer waits silently for an offer, an offerer for its first text:
  // either way no longer than the idle time-out.
  void arm_idle() {
    idle_.expires_after(hub_.config().idle_timeout);
    idle_.async_wait([weak = this->weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->close(CloseCode::going_away, "idle time-out", self->role_ == Role::offerer);
    });
  }

  void read() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        spdlog::warn("{} {}: closed with {}: message larger than {} bytes", who_, path_,
                     static_cast<unsigned>(CloseCode::too_big), hub_.config().message_bytes);
      } else {
        log_end("reading", ec);
      }
      return leave();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (closing_) return read();  // what arrives after a close has been started is not looked at
    if (!ws_.got_text()) {
      close(CloseCode::policy_violation, "binary messages are not signaling", true);
      return read();
    }
    if (role_ == Role::offerer && offered_) {
      close(CloseCode::policy_violation, "one offer per connection", true);
      return read();
    }
    offered_ = true;
    idle_.cancel();
    hub_.text(path_, id_, role_, std::move(text));
    read();
  }

  void leave() {
    idle_.cancel();
    if (joined_) {
      joined_ = false;
      hub_.left(path_, id_, role_);
    }
  }

  Hub& hub_;
  Admission admission_;
  ConnectionId id_;
  std::string who_;
  websocket::stream<Stream> ws_;
  net::steady_timer idle_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::string outgoing_;
  std::string path_;
  Role role_ = Role::offerer;
  bool joined_ = false;
  bool offered_ = false;
  bool closing_ = false;
};

class Listener {
 public:
  Listener(Hub& hub, tcp::acceptor& acceptor, ssl::context* tls) : hub_(hub), acceptor_(acceptor), tls_(tls) {}

  void accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || hub_.stopping()) return;
      if (!ec) start(std::move(socket));
      accept();
    });
  }

 private:
  void start(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;
    const auto id = hub_.admit(remote.address());
    if (!id) {
      spdlog::warn("{}: connection refused: too many connections", remote.address().to_string());
      return;  // the socket closes here
    }
    if (tls_ == nullptr) {
      std::make_shared<Session<beast::tcp_stream>>(hub_, *id, remote, std::move(socket))->start();
    } else {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(hub_, *id, remote, std::move(socket), *tls_)
          ->start();
    }
  }

  Hub& hub_;
  tcp::acceptor& acceptor_;
  ssl::context* tls_;
};

[[nodiscard]] base::Result<std::optional<ssl::context>> make_tls(const RelayConfig& config) {
  if (!config.certificate) return std::optional<ssl::context>();
  std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
  beast::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->use_certificate_chain_file(*config.certificate, ec);
  if (ec) return base::fail("certificate " + *config.certificate + ": " + ec.message());
  tls->use_private_key_file(*config.private_key, ssl::context::pem, ec);
  if (ec) return base::fail("private key " + *config.private_key + ": " + ec.message());
  return tls;
}

}  // namespace

base::Status run_relay(const RelayConfig& config) {
  auto tls = make_tls(config);
  if (!tls) return tl::unexpected(tls.error());

  net::io_context io(1);
  beast::error_code ec;
  const auto address = net::ip::make_address(config.address, ec);
  if (ec) return base::fail("address " + config.address + ": " + ec.message());
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, config.port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return base::fail("listening on " + config.address + " port " + std::to_string(config.port) + ": " + ec.message());

  Hub hub(config, io);
  Listener listener(hub, acceptor, *tls ? &**tls : nullptr);
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& error, int) {
    if (error) return;
    spdlog::info("stopping");
    acceptor.close();
    hub.stop();
  });
  listener.accept();
  const auto bound = acceptor.local_endpoint(ec);
  spdlog::info("listening on {}://{}:{}/", *tls ? "wss" : "ws", config.address, bound.port());
  io.run();
  return {};
}

}  // namespace relay
