// The TLS bridge between the ICE agent's plain TCP connection to a TURN server
// and the server itself: the listener on 127.0.0.1, one TLS client session
// per accepted connection, and the pump of bytes both ways.
#include "ice/turn_tls_bridge.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <utility>

#include "ice/errno_text.hpp"
#include "log.hpp"

namespace rtc::ice {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr const char* kThreadName = "rtc-turns";
constexpr std::size_t kThreadStackSize = 204800;
// From the agent's connection to an established session. The agent gives up
// on the server on its own timers; this only bounds a silent server.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long a closing session waits for the server's close_notify.
constexpr auto kCloseTimeout = std::chrono::milliseconds(500);
// One TLS record's worth of plaintext per read.
constexpr std::size_t kBufferSize = std::size_t{16} * 1024;

[[nodiscard]] bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> scratch{};
  return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

// One connection from the agent and its TLS session with the server. Lives
// on the bridge thread; its handlers capture `this`, which the bridge keeps
// alive until the thread has ended.
class Session {
 public:
  Session(net::io_context& io, ssl::context& tls, tcp::socket local, const TurnTlsTarget& target,
          std::shared_ptr<spdlog::logger> log)
      : local_(std::move(local)), server_(io, tls), timer_(io), target_(target), log_(std::move(log)) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() = default;

  void start();
  // No session with the server: the agent's connection stays open, and what
  // it sends is dropped, until the agent or the bridge ends it. Closing it
  // here instead would make libnice 0.1.21 drop the server's discovery
  // without ever ending gathering when it was the last one; held open, the
  // agent's own TURN timeout ends it, with no relayed candidate from this
  // server.
  void give_up();
  // Ends both sides: close_notify to the server when a session is up (bounded
  // by kCloseTimeout), then the sockets. Idempotent; called again as each
  // outstanding operation on the server side completes.
  void finish();
  void finish_if_closing() {
    if (closing_) {
      finish();
    }
  }

 private:
  void on_connected(const error_code& ec);
  void on_handshake(const error_code& ec);
  void discard_local();
  void read_local();
  void write_server(std::size_t size);
  void read_server();
  void write_local(std::size_t size);

  tcp::socket local_;
  ssl::stream<tcp::socket> server_;
  net::steady_timer timer_;
  const TurnTlsTarget& target_;
  std::shared_ptr<spdlog::logger> log_;
  std::array<char, kBufferSize> up_{};    // agent to server
  std::array<char, kBufferSize> down_{};  // server to agent
  int server_operations_ = 0;             // outstanding on server_
  bool established_ = false;
  bool failed_ = false;  // gave up on the server before a session
  bool closing_ = false;
  bool server_gone_ = false;  // no close_notify to send: the server ended, or the handshake failed
  bool shutdown_started_ = false;
  bool done_ = false;
};

void Session::start() {
  SSL* ssl = server_.native_handle();
  bool named = false;
  if (is_ip_literal(target_.host)) {
    // RFC 6125 §6.2: an IP address is matched against iPAddress SANs only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) == 1;
  } else {
    // SNI (RFC 6066 §3) takes host names only, never literals.
    named = SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1 && SSL_set1_host(ssl, target_.host.c_str()) == 1;
  }
  if (!named) {
    give_up();
    log_->warn("ICE: TURN server {}: cannot verify this host", target_.host);
    return;
  }
  timer_.expires_after(kHandshakeTimeout);
  timer_.async_wait([this](const error_code& ec) {
    if (!ec && !established_ && !failed_ && !closing_) {
      give_up();
      log_->warn("ICE: TURN server {}: no TLS session within {} s", target_.host, kHandshakeTimeout.count());
    }
  });
  error_code ec;
  const auto address = net::ip::make_address(target_.address, ec);
  if (ec) {
    give_up();
    log_->warn("ICE: TURN server {}: bad address {}", target_.host, target_.address);
    return;
  }
  ++server_operations_;
  server_.next_layer().async_connect(tcp::endpoint(address, target_.port), [this](const error_code& connect_ec) {
    --server_operations_;
    on_connected(connect_ec);
  });
}

void Session::on_connected(const error_code& ec) {
  if (closing_ || failed_) {
    finish_if_closing();
    return;
  }
  if (ec) {
    give_up();
    log_->warn("ICE: TURN server {} ({}:{}): could not connect: {}", target_.host, target_.address, target_.port,
               ec.message());
    return;
  }
  error_code ignored;
  server_.next_layer().set_option(tcp::no_delay(true), ignored);
  ++server_operations_;
  server_.async_handshake(ssl::stream_base::client, [this](const error_code& handshake_ec) {
    --server_operations_;
    on_handshake(handshake_ec);
  });
}

void Session::on_handshake(const error_code& ec) {
  if (closing_ || failed_) {
    server_gone_ = true;  // no session to close
    finish_if_closing();
    return;
  }
  if (ec) {
    give_up();
    const long verified = SSL_get_verify_result(server_.native_handle());
    if (verified != X509_V_OK) {
      log_->warn("ICE: TURN server {}: certificate refused: {}", target_.host, X509_verify_cert_error_string(verified));
    } else {
      log_->warn("ICE: TURN server {}: TLS handshake failed: {}", target_.host, ec.message());
    }
    return;
  }
  established_ = true;
  timer_.cancel();
  log_->info("ICE: TURN server {}: {} session up, certificate verified", target_.host,
             SSL_get_version(server_.native_handle()));
  read_local();
  read_server();
}

void Session::give_up() {
  failed_ = true;
  server_gone_ = true;
  timer_.cancel();
  error_code ignored;
  // Outstanding operations end with operation_aborted and find failed_ set.
  server_.next_layer().close(ignored);
  discard_local();
}

void Session::discard_local() {
  local_.async_read_some(net::buffer(up_), [this](const error_code& ec, std::size_t) {
    if (closing_ || ec) {
      finish();
      return;
    }
    discard_local();
  });
}

void Session::read_local() {
  local_.async_read_some(net::buffer(up_), [this](const error_code& ec, std::size_t size) {
    if (closing_ || ec) {
      finish();  // the agent closed its connection (or it broke)
      return;
    }
    write_server(size);
  });
}

void Session::write_server(std::size_t size) {
  ++server_operations_;
  net::async_write(server_, net::buffer(up_.data(), size), [this](const error_code& ec, std::size_t) {
    --server_operations_;
    if (!closing_ && ec) {
      log_->warn("ICE: TURN server {}: send failed: {}", target_.host, ec.message());
      server_gone_ = true;
    }
    if (closing_ || ec) {
      finish();
      return;
    }
    read_local();
  });
}

void Session::read_server() {
  ++server_operations_;
  server_.async_read_some(net::buffer(down_), [this](const error_code& ec, std::size_t size) {
    --server_operations_;
    if (!closing_ && ec) {
      // The server closed (with close_notify or without) or the session broke.
      log_->info("ICE: TURN server {}: session ended: {}", target_.host, ec.message());
      server_gone_ = true;
    }
    if (closing_ || ec) {
      finish();
      return;
    }
    write_local(size);
  });
}

void Session::write_local(std::size_t size) {
  net::async_write(local_, net::buffer(down_.data(), size), [this](const error_code& ec, std::size_t) {
    if (closing_ || ec) {
      finish();
      return;
    }
    read_server();
  });
}

void Session::finish() {
  error_code ignored;
  if (!closing_) {
    closing_ = true;
    // The agent sees its connection end: it gives up on this server.
    local_.shutdown(tcp::socket::shutdown_both, ignored);
    local_.close(ignored);
    timer_.cancel();
  }
  if (done_) {
    return;
  }
  if (server_operations_ > 0) {
    // Each cancelled operation calls back here.
    if (!shutdown_started_) {
      server_.next_layer().cancel(ignored);
    }
    return;
  }
  if (established_ && !server_gone_ && !shutdown_started_) {
    shutdown_started_ = true;
    timer_.expires_after(kCloseTimeout);
    timer_.async_wait([this](const error_code& ec) {
      if (!ec) {
        error_code close_ignored;
        server_.next_layer().close(close_ignored);
      }
    });
    ++server_operations_;
    server_.async_shutdown([this](const error_code&) {
      --server_operations_;
      timer_.cancel();
      finish();
    });
    return;
  }
  done_ = true;
  timer_.cancel();
  server_.next_layer().close(ignored);
}

}  // namespace

struct TurnTlsBridge::State {
  explicit State(TurnTlsTarget bridge_target, SSL_CTX* context)
      : target(std::move(bridge_target)), tls(context), log(stack_logger()) {}

  void accept();
  [[nodiscard]] bool allowed(const tcp::endpoint& peer) const;
  void stop();
  static void* thread_main(void* self) noexcept;

  TurnTlsTarget target;
  net::io_context io{1};
  ssl::context tls;
  tcp::acceptor acceptor{io};
  std::shared_ptr<spdlog::logger> log;
  // Destroyed before the io_context: the sockets belong to it.
  std::list<Session> sessions;
  std::size_t accepted = 0;
  std::uint16_t port = 0;
  pthread_t thread{};
  bool thread_running = false;
};

bool TurnTlsBridge::State::allowed(const tcp::endpoint& peer) const {
  const auto address = peer.address();
  if (address.is_loopback()) {
    return true;
  }
  return std::any_of(target.sources.begin(), target.sources.end(),
                     [&](const std::string& source) { return source == address.to_string(); });
}

void TurnTlsBridge::State::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec != net::error::operation_aborted) {
        log->warn("ICE: TURN server {}: local listener failed: {}", target.host, ec.message());
      }
      return;
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !allowed(peer)) {
      log->warn("ICE: TURN server {}: refused a local connection from {}", target.host,
                peer_ec ? peer_ec.message() : peer.address().to_string());
      accept();
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    sessions.emplace_back(io, tls, std::move(socket), target, log);
    sessions.back().start();
    if (++accepted >= target.connections) {
      acceptor.close(ignored);  // every connection the agent makes has come
      return;
    }
    accept();
  });
}

void TurnTlsBridge::State::stop() {
  error_code ignored;
  acceptor.close(ignored);
  for (auto& session : sessions) {
    session.finish();
  }
}

void* TurnTlsBridge::State::thread_main(void* self) noexcept {
  auto* state = static_cast<State*>(self);
  pthread_setname_np(pthread_self(), kThreadName);
  try {
    // Returns once the listener and every session are closed.
    state->io.run();
  } catch (const std::exception& e) {
    state->log->error("ICE: TURN server {}: TLS bridge stopped: {}", state->target.host, e.what());
  }
  return nullptr;
}

base::Result<std::unique_ptr<TurnTlsBridge>> TurnTlsBridge::start(TurnTlsTarget target) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    return base::fail("could not create a TLS context");
  }
  // ssl::context owns the SSL_CTX from here on.
  auto state = std::make_unique<State>(std::move(target), context);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return base::fail("could not require TLS 1.2");
  }
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return base::fail("could not load the trusted CA certificates");
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  error_code ec;
  const tcp::endpoint local(net::ip::address_v4::loopback(), 0);
  if (state->acceptor.open(local.protocol(), ec); ec) {
    return base::fail("could not open the TLS bridge listener: " + ec.message());
  }
  if (state->acceptor.bind(local, ec); ec) {
    return base::fail("could not bind the TLS bridge listener: " + ec.message());
  }
  if (state->acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return base::fail("could not listen for the ICE agent: " + ec.message());
  }
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) {
    return base::fail("could not read the TLS bridge port: " + ec.message());
  }
  state->accept();

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  const int rc = pthread_create(&state->thread, &attributes, &State::thread_main, state.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return base::fail(std::string("could not start the TLS bridge thread: ") + errno_text(rc));
  }
  state->thread_running = true;
  return std::make_unique<TurnTlsBridge>(std::move(state));
}

TurnTlsBridge::TurnTlsBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

TurnTlsBridge::~TurnTlsBridge() {
  if (state_->thread_running) {
    net::post(state_->io, [state = state_.get()] { state->stop(); });
    pthread_join(state_->thread, nullptr);
  }
}

std::uint16_t TurnTlsBridge::local_port() const noexcept {
  return state_->port;
}

}  // namespace rtc::ice
