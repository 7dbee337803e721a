// The relay's connections on Boost.Beast. Each connection walks through:
// (TLS handshake,) HTTP request, checks, WebSocket accept, then reads until it
// ends. An answerer (an Authorization header that matches the configuration)
// and an offerer (no header; the URL token when configured) both join their
// path's pairing, which answers with texts to send and connections to close.
// Every wait has a time-out; every refusal is a close code or an HTTP status
// (with Retry-After where trying again later helps) and a rate-limited log
// line. Clients count by address prefix (address_table.hpp); answerers have
// room of their own that offerers cannot take.
#include "server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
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
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "descriptors.hpp"
#include "forwarded.hpp"
#include "metrics.hpp"
#include "refusal_log.hpp"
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
// A connection refused past a cap gets this long to send its request.
constexpr auto kRefusalOpening = std::chrono::seconds(2);
constexpr auto kSweepInterval = std::chrono::seconds(10);

// grenlow names its two connections of one session with this header: 32
// lowercase hexadecimal digits (128 random bits), the same on both.
constexpr std::string_view kSessionHeader = "Grenlow-Session";

[[nodiscard]] bool is_session_name(std::string_view value) {
  return value.size() == 32 && std::all_of(value.begin(), value.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What every connection can be told by the pairing.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the text, then closes normally unless keep_open.
  virtual void send(std::string text, bool keep_open) = 0;
  virtual void close(CloseCode code, std::string reason, bool log) = 0;
  // Drops the TCP connection at once (shutdown).
  virtual void drop() = 0;
};

enum class Role { answerer, offerer };

// A refusal told with an HTTP status once the request has been read.
struct Refusal {
  http::status status = http::status::service_unavailable;
  std::string reason;
  std::chrono::seconds retry_after{5};
};

// Where a connection stands in the hub's counts.
enum class Standing { pending, answerer, offerer, refusing };

[[nodiscard]] PrefixKey key_of(const net::ip::address& address, const RelayConfig& config) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return prefix_key(bytes, config.ipv4_prefix, config.ipv6_prefix);
  }
  const auto bytes = address.to_v6().to_bytes();
  return prefix_key(bytes, config.ipv4_prefix, config.ipv6_prefix);
}

using TlsContext = std::shared_ptr<ssl::context>;

class Hub {
 public:
  Hub(std::shared_ptr<const RelayConfig> config, TlsContext tls, net::io_context& io)
      : config_(std::move(config)), tls_(std::move(tls)), io_(io), addresses_(config_->address_limits), sweep_(io) {
    arm_sweep();
  }

  [[nodiscard]] const std::shared_ptr<const RelayConfig>& config() const noexcept { return config_; }
  [[nodiscard]] const TlsContext& tls() const noexcept { return tls_; }
  [[nodiscard]] bool stopping() const noexcept { return stopping_; }

  // New connections see the new configuration and certificate; open ones
  // keep theirs, and so do the paths that exist.
  void reload(std::shared_ptr<const RelayConfig> config, TlsContext tls) {
    config_ = std::move(config);
    tls_ = std::move(tls);
    addresses_.set_limits(config_->address_limits);
  }

  struct Ticket {
    ConnectionId id = 0;
    PrefixKey key{};
    bool proxy = false;  // from a trusted proxy: its request names the client
    std::optional<Refusal> refusal;
  };

  // A place for a new TCP connection from address; a refusal to tell once
  // its request is in; none (close at once) past even the refusals' room.
  [[nodiscard]] std::optional<Ticket> admit(const net::ip::address& address) {
    if (stopping_) return std::nullopt;
    const RelayConfig& config = *config_;
    Ticket ticket;
    ticket.key = key_of(address, config);
    ticket.proxy = !config.trusted_proxies.empty() && in_networks(bytes_of(address).view(), config.trusted_proxies);
    const auto now = Clock::now();
    if (ticket.proxy) {
      // A trusted proxy's clients are counted once its request names them.
      if (open_ >= config.connections) {
        ticket.refusal = Refusal{http::status::service_unavailable, "too many connections", std::chrono::seconds(5)};
      }
    } else if (!addresses_.take_connection(ticket.key, now)) {
      ticket.refusal = Refusal{http::status::too_many_requests, "too many new connections from this address",
                               std::chrono::seconds(1)};
    } else if (open_ >= config.connections) {
      ticket.refusal = Refusal{http::status::service_unavailable, "too many connections", std::chrono::seconds(5)};
    } else if (addresses_.pending(ticket.key, Clock::now()) >= config.connections_per_address) {
      ticket.refusal =
          Refusal{http::status::too_many_requests, "too many connections from this address", std::chrono::seconds(5)};
    }
    if (ticket.refusal) {
      if (refusing_ >= kRefusingConnections) {
        log_refusal(ticket.refusal->reason,
                    fmt::format("{}: connection closed unanswered: {}", address.to_string(), ticket.refusal->reason));
        addresses_.settle(ticket.key, now);
        return std::nullopt;
      }
      ++refusing_;
    } else {
      ++open_;
      if (!ticket.proxy) ++addresses_.pending(ticket.key, Clock::now());
    }
    ticket.id = ++next_id_;
    return ticket;
  }

  // A pending connection from a trusted proxy takes its client's place; a
  // refusal when the client is past its address's rate or count.
  [[nodiscard]] std::optional<Refusal> rekey(PrefixKey& key, bool& proxied, const net::ip::address& client) {
    const RelayConfig& config = *config_;
    const PrefixKey next = key_of(client, config);
    const auto now = Clock::now();
    if (!addresses_.take_connection(next, now)) {
      return Refusal{http::status::too_many_requests, "too many new connections from this address",
                     std::chrono::seconds(1)};
    }
    if (addresses_.pending(next, now) >= config.connections_per_address) {
      return Refusal{http::status::too_many_requests, "too many connections from this address",
                     std::chrono::seconds(5)};
    }
    ++addresses_.pending(next, now);
    key = next;
    proxied = false;
    return std::nullopt;
  }

  // Moves a pending connection to its role; a refusal when that role has no room.
  [[nodiscard]] std::optional<Refusal> take_role(const PrefixKey& key, bool proxied, Role role, Standing& standing) {
    const RelayConfig& config = *config_;
    if (role == Role::offerer) {
      if (offerers_ >= offerer_connections(config)) {
        return Refusal{http::status::service_unavailable, "too many connections", std::chrono::seconds(5)};
      }
      if (addresses_.offerers(key, Clock::now()) >= config.connections_per_address) {
        return Refusal{http::status::too_many_requests, "too many connections from this address",
                       std::chrono::seconds(5)};
      }
      ++offerers_;
      ++addresses_.offerers(key, Clock::now());
    }
    if (!proxied) --addresses_.pending(key, Clock::now());
    if (role == Role::answerer) ++answerers_;
    standing = role == Role::offerer ? Standing::offerer : Standing::answerer;
    return std::nullopt;
  }

  void release(const PrefixKey& key, bool proxied, Standing standing, bool offered) noexcept {
    switch (standing) {
      case Standing::refusing:
        --refusing_;
        break;
      case Standing::pending:
        --open_;
        if (!proxied) --addresses_.pending(key, Clock::now());
        break;
      case Standing::answerer:
        --open_;
        --answerers_;
        break;
      case Standing::offerer:
        --open_;
        --offerers_;
        --addresses_.offerers(key, Clock::now());
        break;
    }
    if (offered) --addresses_.offers(key, Clock::now());
    addresses_.settle(key, Clock::now());
  }

  [[nodiscard]] std::optional<Clock::duration> locked_out(const PrefixKey& key) {
    return addresses_.locked_out(key, Clock::now());
  }
  void authorization_failed(const PrefixKey& key) { addresses_.authorization_failed(key, Clock::now()); }

  void attach(ConnectionId id, std::weak_ptr<Connection> connection) { connections_[id] = std::move(connection); }
  void detach(ConnectionId id) { connections_.erase(id); }

  // Only answerers make paths, while fewer than the configured number are known.
  [[nodiscard]] bool path_available(const std::string& path) const {
    return paths_.contains(path) || paths_.size() < config_->paths;
  }

  // A refusal: counted, and a rate-limited warning line.
  void log_refusal(std::string_view reason, std::string line) {
    metrics_.refused(reason);
    auto shown = refusals_.admit(reason, std::move(line), Clock::now());
    if (!shown.empty()) spdlog::warn("{}", shown);
  }
  // A connection that ended on an error of its own: a rate-limited info line.
  void log_ended(std::string_view during, std::string line) {
    auto shown = refusals_.admit(during, std::move(line), Clock::now());
    if (!shown.empty()) spdlog::info("{}", shown);
  }

  [[nodiscard]] std::string metrics_text() {
    metrics_.answerers = answerers_;
    metrics_.offerers = offerers_;
    metrics_.pending = open_ - answerers_ - offerers_;
    metrics_.refusing = refusing_;
    metrics_.answerers_waiting.clear();
    for (const auto& [path, path_state] : paths_) {
      metrics_.answerers_waiting.emplace_back(path, path_state->pairing.waiting_answerers());
    }
    return render_metrics(metrics_);
  }

  // Metrics connections: a few at once.
  [[nodiscard]] bool admit_metrics() {
    if (stopping_ || metrics_open_ >= kMetricsConnections) return false;
    ++metrics_open_;
    return true;
  }
  void release_metrics() noexcept { --metrics_open_; }

  void joined(const std::string& path, ConnectionId id, Role role, std::optional<std::string> session) {
    if (role == Role::answerer) {
      apply(path, state(path).pairing.answerer_connected(id, Clock::now(), std::move(session)));
    }
  }

  // An offerer's offer, refused (and the connection told so) before the
  // pairing sees it when its address has too many or its path no answerer.
  // counted: the offer now holds one of its address's offers, released
  // with the connection.
  void offer(const std::string& path, ConnectionId id, const PrefixKey& key, std::string text, bool& counted) {
    const auto now = Clock::now();
    const auto refuse = [&](std::string reason) {
      Actions out;
      Action action;
      action.connection = id;
      action.code = CloseCode::try_again_later;
      action.reason = std::move(reason);
      action.rule_broken = true;
      out.push_back(std::move(action));
      apply(path, std::move(out));
    };
    if (!addresses_.take_offer(key, now) || addresses_.offers(key, Clock::now()) >= config_->offers_per_address) {
      return refuse("too many offers from this address");
    }
    auto it = paths_.find(path);
    if (it == paths_.end()) return refuse("no answerer on this path");
    ++addresses_.offers(key, Clock::now());
    counted = true;
    apply(path, it->second->pairing.offerer_offer(id, std::move(text), now));
  }

  void answer(const std::string& path, ConnectionId id, std::string text) {
    apply(path, state(path).pairing.answerer_text(id, std::move(text), Clock::now()));
  }

  void left(const std::string& path, ConnectionId id, Role role, bool refused) {
    if (stopping_ || !paths_.contains(path)) return;
    PathPairing& pairing = state(path).pairing;
    apply(path, role == Role::answerer ? pairing.answerer_closed(id, Clock::now(), refused)
                                       : pairing.offerer_closed(id, Clock::now()));
  }

  void stop() {
    stopping_ = true;
    sweep_.cancel();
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
    if (it == paths_.end()) it = paths_.emplace(path, std::make_unique<PathState>(*config_, io_)).first;
    return *it->second;
  }

  void arm_sweep() {
    sweep_.expires_after(kSweepInterval);
    sweep_.async_wait([this](const beast::error_code& ec) {
      if (ec || stopping_) return;
      addresses_.sweep(Clock::now());
      arm_sweep();
    });
  }

  void apply(const std::string& path, Actions actions) {
    for (Action& action : actions) {
      auto it = connections_.find(action.connection);
      std::shared_ptr<Connection> connection = it == connections_.end() ? nullptr : it->second.lock();
      if (!connection) continue;
      if (action.kind == Action::Kind::send) {
        if (action.paired_after) {
          metrics_.paired(*action.paired_after);
          spdlog::info("{}: paired, the answer {} ms after the offer", shown_path(path),
                       std::chrono::duration_cast<std::chrono::milliseconds>(*action.paired_after).count());
        }
        connection->send(std::move(action.text), action.keep_open);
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
    if (path_state.pairing.idle(Clock::now())) {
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

  std::shared_ptr<const RelayConfig> config_;
  TlsContext tls_;
  net::io_context& io_;
  AddressTable addresses_;
  RefusalLog refusals_;
  net::steady_timer sweep_;
  bool stopping_ = false;
  std::size_t open_ = 0;      // admitted, not refusing
  std::size_t offerers_ = 0;  // of them, offerers
  std::size_t refusing_ = 0;  // being told their refusal
  std::size_t answerers_ = 0;
  std::size_t metrics_open_ = 0;
  RelayMetrics metrics_;
  ConnectionId next_id_ = 0;
  std::unordered_map<ConnectionId, std::weak_ptr<Connection>> connections_;
  std::map<std::string, std::unique_ptr<PathState>> paths_;
};

// Keeps a connection's place in the hub's counts for as long as it lives.
class Admission {
 public:
  Admission(Hub& hub, const Hub::Ticket& ticket)
      : hub_(hub),
        id_(ticket.id),
        key_(ticket.key),
        proxied_(ticket.proxy),
        standing_(ticket.refusal ? Standing::refusing : Standing::pending) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    hub_.detach(id_);
    hub_.release(key_, proxied_, standing_, offered_);
  }

  [[nodiscard]] const PrefixKey& key() const noexcept { return key_; }
  [[nodiscard]] std::optional<Refusal> take_role(Role role) { return hub_.take_role(key_, proxied_, role, standing_); }
  [[nodiscard]] bool proxied() const noexcept { return proxied_; }
  [[nodiscard]] std::optional<Refusal> rekey(const net::ip::address& client) {
    return hub_.rekey(key_, proxied_, client);
  }
  [[nodiscard]] bool& offered() noexcept { return offered_; }

 private:
  Hub& hub_;
  ConnectionId id_;
  PrefixKey key_;
  bool proxied_ = false;  // from a trusted proxy and not yet rekeyed: counted nowhere per address
  Standing standing_;
  bool offered_ = false;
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
  Session(Hub& hub, const Hub::Ticket& ticket, const tcp::endpoint& remote, Args&&... args)
      : hub_(hub),
        config_(hub.config()),
        tls_(hub.tls()),
        admission_(hub, ticket),
        refusal_(ticket.refusal),
        id_(ticket.id),
        who_(remote.address().to_string() + " #" + std::to_string(ticket.id)),
        remote_(remote.address()),
        ws_(std::forward<Args>(args)...),
        idle_(ws_.get_executor()) {}

  void start() {
    hub_.attach(id_, this->weak_from_this());
    beast::get_lowest_layer(ws_).expires_after(refusal_ ? kRefusalOpening : config_->opening_timeout);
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

  void send(std::string text, bool keep_open) override {
    if (closing_ || writing_) return;
    closing_ = !keep_open;
    writing_ = true;
    idle_.cancel();
    outgoing_ = std::move(text);
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_),
                    [self = this->shared_from_this(), keep_open](const beast::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->log_end("sending", ec);
                      if (!keep_open || self->close_after_write_) {
                        self->closing_ = true;
                        self->ws_.async_close(websocket::close_code::normal, [self](const beast::error_code&) {});
                      }
                    });
  }

  void close(CloseCode code, std::string reason, bool log) override {
    if (closing_) return;
    if (writing_) {
      // A kept-open intake's offer is still being written: close after it.
      close_after_write_ = true;
      return;
    }
    closing_ = true;
    idle_.cancel();
    if (log) {
      hub_.log_refusal(reason, fmt::format("{} {}: closed with {}: {}", who_, shown_path(path_),
                                           static_cast<unsigned>(code), reason));
    }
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
      hub_.log_ended(during, fmt::format("{} {}: {} ended: {}", who_, shown_path(path_), during, ec.message()));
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

  void respond(http::status status, std::string body, bool log, std::optional<std::chrono::seconds> retry_after = {}) {
    if (log) {
      hub_.log_refusal(body, fmt::format("{} {}: refused with HTTP {}: {}", who_, shown_path(path_),
                                         static_cast<unsigned>(status), body));
    }
    auto response = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (retry_after) response->set(http::field::retry_after, std::to_string(retry_after->count()));
    response->body() = std::move(body) + "\n";
    response->keep_alive(false);
    response->prepare_payload();
    write_response(std::move(response));
  }

  void respond(const Refusal& refusal) { respond(refusal.status, refusal.reason, true, refusal.retry_after); }

  template <class Body>
  void write_response(std::shared_ptr<http::response<Body>> response) {
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](const beast::error_code& ec, std::size_t) {
                        if (ec) return self->log_end("writing the response", ec);
                        self->drop();
                      });
  }

  void serve_static(const boost::urls::url_view& url) {
    auto& request = parser_->get();
    auto file = open_static_file(*config_->static_dir, url.path());
    if (!file) return respond(http::status::not_found, "not found", false);
    const auto head = [&](auto& response) {
      response.set(http::field::content_type, file->content_type);
      response.set(http::field::cache_control, "no-cache");
      response.keep_alive(false);
    };
    // A slow reader gets the idle time for the whole file.
    beast::get_lowest_layer(ws_).expires_after(config_->idle_timeout);
    if (request.method() == http::verb::head) {
      auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
      head(*response);
      response->content_length(file->size);
      return write_response(std::move(response));
    }
    auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, request.version());
    head(*response);
    beast::file_posix handle;
    handle.native_handle(file->fd.release());  // the body owns the descriptor now
    beast::error_code ec;
    response->body().reset(std::move(handle), ec);
    if (ec) return respond(http::status::not_found, "not found", false);
    response->prepare_payload();
    write_response(std::move(response));
  }

  void route() {
    auto& request = parser_->get();
    auto url = boost::urls::parse_origin_form(request.target());
    if (url) path_ = std::string(url->encoded_path());
    if (refusal_) return respond(*refusal_);
    if (admission_.proxied()) {
      // X-Forwarded-For names the client; without it the proxy is the client.
      const auto forwarded = request.find("X-Forwarded-For");
      std::optional<AddressBytes> client;
      if (forwarded != request.end()) client = forwarded_client(forwarded->value(), config_->trusted_proxies);
      net::ip::address address = remote_;
      if (client && client->size == 4) {
        net::ip::address_v4::bytes_type bytes{};
        std::copy_n(client->bytes.begin(), 4, bytes.begin());
        address = net::ip::address_v4(bytes);
      } else if (client) {
        net::ip::address_v6::bytes_type bytes{};
        std::copy_n(client->bytes.begin(), 16, bytes.begin());
        address = net::ip::address_v6(bytes);
      }
      who_ = address.to_string() + " (via " + remote_.to_string() + ") #" + std::to_string(id_);
      if (auto refused = admission_.rekey(address)) return respond(*refused);
    }
    if (!url) return respond(http::status::bad_request, "malformed request target", true);
    if (!websocket::is_upgrade(request)) {
      if (config_->static_dir && (request.method() == http::verb::get || request.method() == http::verb::head)) {
        return serve_static(*url);
      }
      return respond(http::status::upgrade_required, "this is a WebSocket signaling relay", false);
    }
    // RFC 6455 §4.1: a client sends nothing more before the server's
    // handshake response; bytes already here were sent before it.
    if (buffer_.size() != 0) {
      return respond(http::status::bad_request, "data sent before the WebSocket handshake ended", true);
    }
    auto authorization = request.find(http::field::authorization);
    const auto token = query_token(*url);
    const bool credentials = authorization != request.end() || (token && config_->offerer_token_sha256);
    if (credentials) {
      if (auto locked = hub_.locked_out(admission_.key())) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*locked);
        return respond(http::status::too_many_requests, "too many failed authorizations", true, seconds);
      }
    }
    const auto check = check_authorization(
        authorization == request.end() ? std::nullopt : std::optional<std::string_view>(authorization->value()),
        config_->answerers);
    if (check == AuthorizationCheck::refused) {
      hub_.authorization_failed(admission_.key());
      return respond(http::status::unauthorized, "Authorization refused", true);
    }
    role_ = check == AuthorizationCheck::accepted ? Role::answerer : Role::offerer;
    if (role_ == Role::answerer && !hub_.path_available(path_)) {
      return respond(http::status::service_unavailable, "too many paths", true, std::chrono::seconds(5));
    }
    if (role_ == Role::answerer) {
      if (auto named = request.find(kSessionHeader); named != request.end()) {
        if (!is_session_name(named->value())) {
          return respond(http::status::bad_request, "malformed Grenlow-Session header", true);
        }
        session_ = std::string(named->value());
      }
    }
    if (auto refused = admission_.take_role(role_)) return respond(*refused);
    const bool token_ok = role_ == Role::answerer || check_offerer_token(token, config_->offerer_token_sha256);
    if (!token_ok && token) hub_.authorization_failed(admission_.key());

    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{config_->opening_timeout, websocket::stream_base::none(), false});
    ws_.read_message_max(config_->message_bytes);
    ws_.async_accept(request, [self = this->shared_from_this(), token_ok](const beast::error_code& ec) {
      if (ec) return self->log_end("WebSocket handshake", ec);
      if (!token_ok) return self->close(CloseCode::policy_violation, "relay token refused", true);
      self->joined_ = true;
      self->hub_.joined(self->path_, self->id_, self->role_, std::move(self->session_));
      self->arm_idle();
      self->read();
    });
  }

  // An answerer waits silently for an offer, an offerer for its first text:
  // either way no longer than the idle time-out.
  void arm_idle() {
    idle_.expires_after(config_->idle_timeout);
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
        hub_.log_refusal("message too big",
                         fmt::format("{} {}: closed with {}: message larger than {} bytes", who_, shown_path(path_),
                                     static_cast<unsigned>(CloseCode::too_big), config_->message_bytes));
      } else {
        log_end("reading", ec);
      }
      // An answerer's close frame with the refusal code: it read the offer
      // and refused it.
      return leave(ec == websocket::error::closed &&
                   ws_.reason().code == static_cast<websocket::close_code>(CloseCode::answerer_refused));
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
    if (role_ == Role::offerer) {
      hub_.offer(path_, id_, admission_.key(), std::move(text), admission_.offered());
    } else {
      hub_.answer(path_, id_, std::move(text));
    }
    read();
  }

  void leave(bool refused = false) {
    idle_.cancel();
    if (joined_) {
      joined_ = false;
      hub_.left(path_, id_, role_, refused);
    }
  }

  Hub& hub_;
  std::shared_ptr<const RelayConfig> config_;  // as it was when the connection came
  TlsContext tls_;                             // outlives the stream that uses it
  Admission admission_;
  std::optional<Refusal> refusal_;
  ConnectionId id_;
  std::string who_;
  net::ip::address remote_;
  websocket::stream<Stream> ws_;
  net::steady_timer idle_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string outgoing_;
  std::string path_;
  std::optional<std::string> session_;  // an answerer's Grenlow-Session
  Role role_ = Role::offerer;
  bool joined_ = false;
  bool offered_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool close_after_write_ = false;
};

// Accepts connections; on an accept error (out of descriptors, of memory)
// it pauses, longer while errors go on, and says so once per interval.
class Listener {
 public:
  Listener(Hub& hub, tcp::acceptor& acceptor, bool tls)
      : hub_(hub), acceptor_(acceptor), tls_(tls), pause_(acceptor.get_executor()) {}

  void accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || hub_.stopping()) return;
      if (!ec) {
        delay_ = kFirstPause;
        start(std::move(socket));
        return accept();
      }
      on_error(ec);
    });
  }

  void stop() { pause_.cancel(); }

 private:
  static constexpr auto kFirstPause = std::chrono::milliseconds(100);
  static constexpr auto kLongestPause = std::chrono::seconds(1);
  static constexpr auto kLogInterval = std::chrono::seconds(10);

  void on_error(const beast::error_code& ec) {
    ++errors_;
    const auto now = Clock::now();
    if (!logged_ || now - *logged_ >= kLogInterval) {
      spdlog::warn("accepting connections: {}; pausing accepts for {} ms ({} errors since the last such line)",
                   ec.message(), std::chrono::duration_cast<std::chrono::milliseconds>(delay_).count(), errors_);
      logged_ = now;
      errors_ = 0;
    }
    pause_.expires_after(delay_);
    delay_ = std::min<Clock::duration>(delay_ * 2, kLongestPause);
    pause_.async_wait([this](const beast::error_code& error) {
      if (error || hub_.stopping()) return;
      accept();
    });
  }

  void start(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;
    // Small texts and close frames leave at once (no Nagle wait for an ACK).
    socket.set_option(tcp::no_delay(true), ec);
    const auto ticket = hub_.admit(remote.address());
    if (!ticket) return;  // the socket closes here
    if (!tls_) {
      std::make_shared<Session<beast::tcp_stream>>(hub_, *ticket, remote, std::move(socket))->start();
    } else {
      const TlsContext context = hub_.tls();
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(hub_, *ticket, remote, std::move(socket),
                                                                      *context)
          ->start();
    }
  }

  Hub& hub_;
  tcp::acceptor& acceptor_;
  bool tls_;
  net::steady_timer pause_;
  Clock::duration delay_ = kFirstPause;
  std::size_t errors_ = 0;
  std::optional<Clock::time_point> logged_;
};

// One request on the metrics listener: GET /metrics or GET /health.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(Hub& hub, tcp::socket socket) : hub_(hub), stream_(std::move(socket)) {}
  MetricsSession(const MetricsSession&) = delete;
  MetricsSession& operator=(const MetricsSession&) = delete;
  ~MetricsSession() { hub_.release_metrics(); }

  void start() {
    stream_.expires_after(std::chrono::seconds(5));
    parser_.header_limit(4096);
    parser_.body_limit(0);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

 private:
  void answer() {
    const auto& request = parser_.get();
    const bool get = request.method() == http::verb::get;
    auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, request.version());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (get && request.target() == "/metrics") {
      response->result(http::status::ok);
      response->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response->body() = hub_.metrics_text();
    } else if (get && request.target() == "/health") {
      response->result(hub_.stopping() ? http::status::service_unavailable : http::status::ok);
      response->body() = hub_.stopping() ? "stopping\n" : "ok\n";
    } else {
      response->body() = "GET /metrics or /health\n";
    }
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(stream_, *response, [self = shared_from_this(), response](const beast::error_code&, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  Hub& hub_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

class MetricsListener {
 public:
  MetricsListener(Hub& hub, tcp::acceptor& acceptor)
      : hub_(hub), acceptor_(acceptor), pause_(acceptor.get_executor()) {}

  void accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || hub_.stopping()) return;
      if (ec) {
        pause_.expires_after(std::chrono::milliseconds(500));
        pause_.async_wait([this](const beast::error_code& error) {
          if (!error && !hub_.stopping()) accept();
        });
        return;
      }
      if (hub_.admit_metrics()) std::make_shared<MetricsSession>(hub_, std::move(socket))->start();
      accept();
    });
  }
  void stop() { pause_.cancel(); }

 private:
  Hub& hub_;
  tcp::acceptor& acceptor_;
  net::steady_timer pause_;
};

[[nodiscard]] base::Status listen(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) return base::fail("address " + host + ": " + ec.message());
  const tcp::endpoint endpoint(address, port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("listening on " + host + " port " + std::to_string(port) + ": " + ec.message());
  return {};
}

[[nodiscard]] base::Result<TlsContext> make_tls(const RelayConfig& config) {
  if (!config.certificate) return TlsContext();
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return base::fail("TLS: " + ec.message());
  SSL_CTX* native = tls->native_handle();
  const int minimum = config.tls_min_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(native, minimum) != 1) return base::fail("tls_min_version: not supported");
  if (SSL_CTX_set_cipher_list(native, config.tls_ciphers.c_str()) != 1) {
    return base::fail("tls_ciphers: no usable cipher in \"" + config.tls_ciphers + "\"");
  }
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  tls->use_certificate_chain_file(*config.certificate, ec);
  if (ec) return base::fail("certificate " + *config.certificate + ": " + ec.message());
  tls->use_private_key_file(*config.private_key, ssl::context::pem, ec);
  if (ec) return base::fail("private key " + *config.private_key + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    return base::fail("private key " + *config.private_key + ": does not match the certificate");
  return tls;
}

// A configuration read again on SIGHUP; errors keep the one in use.
[[nodiscard]] base::Status reload(Hub& hub, const std::string& path, std::uint64_t descriptor_limit) {
  auto next = load_relay_config(path);
  if (!next) return tl::unexpected(next.error());
  const RelayConfig& now = *hub.config();
  if (next->certificate.has_value() != now.certificate.has_value()) {
    return base::fail("switching between ws and wss needs a restart");
  }
  if (auto fits = check_descriptors(*next, descriptor_limit); !fits) return fits;
  auto tls = make_tls(*next);
  if (!tls) return tl::unexpected(tls.error());
  if (next->address != now.address || next->port != now.port) {
    spdlog::warn("address and port stay as they are until the next start");
  }
  hub.reload(std::make_shared<const RelayConfig>(std::move(*next)), std::move(*tls));
  return {};
}

}  // namespace

base::Status run_relay(const RelayConfig& initial, const std::string& config_path) {
  auto limit = raise_descriptor_limit();
  if (!limit) return tl::unexpected(limit.error());
  if (auto fits = check_descriptors(initial, *limit); !fits) return fits;
  auto tls = make_tls(initial);
  if (!tls) return tl::unexpected(tls.error());

  net::io_context io(1);
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  if (auto listening = listen(acceptor, initial.address, initial.port); !listening) return listening;
  tcp::acceptor metrics_acceptor(io);
  if (initial.metrics_port) {
    if (auto listening = listen(metrics_acceptor, initial.metrics_address, *initial.metrics_port); !listening) {
      return base::fail("metrics", listening.error());
    }
  }

  const bool secure = *tls != nullptr;
  Hub hub(std::make_shared<const RelayConfig>(initial), std::move(*tls), io);
  Listener listener(hub, acceptor, secure);
  MetricsListener metrics(hub, metrics_acceptor);
  net::signal_set hangup(io, SIGHUP);
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& error, int) {
    if (error) return;
    spdlog::info("stopping");
    acceptor.close();
    metrics_acceptor.close(ec);
    listener.stop();
    metrics.stop();
    hangup.cancel();
    hub.stop();
  });
  std::function<void()> await_hangup = [&] {
    hangup.async_wait([&](const beast::error_code& error, int) {
      if (error || hub.stopping()) return;
      if (auto reloaded = reload(hub, config_path, *limit); !reloaded) {
        spdlog::error("reloading the configuration failed, keeping the old one: {}", reloaded.error().text());
      } else {
        spdlog::info("configuration reloaded");
      }
      await_hangup();
    });
  };
  await_hangup();
  listener.accept();
  const auto bound = acceptor.local_endpoint(ec);
  spdlog::info("listening on {}://{}:{}/", secure ? "wss" : "ws", initial.address, bound.port());
  if (initial.metrics_port) {
    metrics.accept();
    spdlog::info("metrics on http://{}:{}/metrics", initial.metrics_address,
                 metrics_acceptor.local_endpoint(ec).port());
  }
  io.run();
  return {};
}

}  // namespace relay
