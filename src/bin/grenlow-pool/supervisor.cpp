// The supervisor's event loop: SIGCHLD reaps, each session's status pipe is
// read line by line, one timer serves both the back-off and the grace period
// of the stop.
#include "supervisor.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <map>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pool_policy.hpp"
#include "session_process.hpp"

extern char** environ;

namespace grenlow_pool {
namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// How long sessions get to end after SIGTERM before they are killed; a
// grenlow closes its peer connection within a second.
constexpr auto kStopGrace = std::chrono::seconds(5);
// A status line is a word; anything longer is not one.
constexpr std::size_t kLongestStatusLine = 64;

class Supervisor {
 public:
  Supervisor(const SupervisorSettings& settings, base::UniqueFd config, std::shared_ptr<spdlog::logger> log)
      : settings_(settings),
        config_(std::move(config)),
        log_(std::move(log)),
        environment_(session_environment(environ)),
        policy_(PoolLimits{.waiting = settings.pool.waiting, .sessions = settings.pool.sessions}),
        signals_(io_, SIGTERM, SIGINT, SIGCHLD),
        timer_(io_) {}

  void run() {
    wait_for_signals();
    top_up();
    io_.run();
  }

 private:
  struct Session {
    explicit Session(net::io_context& io, base::UniqueFd fd) : status(io, fd.release()) {}
    net::posix::stream_descriptor status;
    std::array<char, kLongestStatusLine> buffer{};
    std::string line;
  };

  void wait_for_signals() {
    signals_.async_wait([this](const error_code& ec, int number) {
      if (ec) return;
      if (number == SIGCHLD) {
        reap();
      } else if (!stopping_) {
        stop();
      } else {
        log_->info("a second stop signal: killing the sessions");
        kill_all(SIGKILL);
      }
      if (!(stopping_ && sessions_.empty())) wait_for_signals();
    });
  }

  void top_up() {
    if (stopping_) return;
    const auto now = Clock::now();
    for (std::size_t n = policy_.to_start(now); n > 0; --n) {
      auto started = start_session(settings_.grenlow, config_.get(), environment_);
      if (!started) {
        log_->error("{}", started.error().text());
        // A start that fails counts as a session that failed at once.
        policy_.started(-1, now);
        policy_.ended(-1, now);
        break;
      }
      const pid_t pid = started->pid;
      policy_.started(pid, now);
      auto [it, _] = sessions_.try_emplace(pid, io_, std::move(started->status));
      log_->info("session {} started ({} waiting, {} running)", pid, policy_.waiting(), policy_.running());
      read_status(pid, it->second);
      if (policy_.to_start(now) == 0) break;
    }
    if (auto until = policy_.paused_until(now)) {
      log_->warn("sessions end before any offer: next start in {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count());
      timer_.expires_at(*until);
      timer_.async_wait([this](const error_code& ec) {
        if (!ec) top_up();
      });
    }
  }

  void read_status(pid_t pid, Session& session) {
    session.status.async_read_some(net::buffer(session.buffer), [this, pid](const error_code& ec, std::size_t got) {
      auto it = sessions_.find(pid);
      if (it == sessions_.end()) return;
      if (ec) return;  // end of the pipe: the session ended or closed it
      Session& session = it->second;
      session.line.append(session.buffer.data(), got);
      for (std::size_t end = session.line.find('\n'); end != std::string::npos; end = session.line.find('\n')) {
        const std::string_view word(session.line.data(), end);
        if (word == "offer") {
          policy_.offered(pid);
          log_->info("session {} received its offer", pid);
          top_up();
        }
        session.line.erase(0, end + 1);
      }
      if (session.line.size() > kLongestStatusLine) session.line.clear();
      read_status(pid, session);
    });
  }

  void reap() {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      auto it = sessions_.find(pid);
      if (it == sessions_.end()) continue;
      error_code ignored;
      it->second.status.close(ignored);
      sessions_.erase(it);
      policy_.ended(pid, Clock::now());
      if (WIFSIGNALED(status)) {
        log_->info("session {} ended by signal {}", pid, WTERMSIG(status));
      } else {
        log_->info("session {} ended with status {}", pid, WEXITSTATUS(status));
      }
    }
    if (stopping_) {
      if (sessions_.empty()) {
        timer_.cancel();
        signals_.cancel();
      }
      return;
    }
    top_up();
  }

  void stop() {
    stopping_ = true;
    log_->info("stopping {} sessions", sessions_.size());
    timer_.cancel();
    if (sessions_.empty()) {
      signals_.cancel();
      return;
    }
    kill_all(SIGTERM);
    timer_.expires_after(kStopGrace);
    timer_.async_wait([this](const error_code& ec) {
      if (ec) return;
      if (!sessions_.empty()) log_->warn("{} sessions still running after the grace period: killed", sessions_.size());
      kill_all(SIGKILL);
    });
  }

  void kill_all(int signal) {
    for (const auto& [pid, session] : sessions_) (void)::kill(pid, signal);
  }

  const SupervisorSettings& settings_;
  base::UniqueFd config_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::string> environment_;
  PoolPolicy policy_;
  net::io_context io_{1};
  net::signal_set signals_;
  net::steady_timer timer_;
  std::map<pid_t, Session> sessions_;
  bool stopping_ = false;
};

}  // namespace

base::Status run_pool(const SupervisorSettings& settings, std::shared_ptr<spdlog::logger> log) {
  auto config = sealed_config(settings.pool.session_text);
  if (!config) return tl::unexpected(config.error());
  if (::access(settings.grenlow.c_str(), X_OK) != 0) return base::fail("cannot run " + settings.grenlow);
  Supervisor supervisor(settings, std::move(*config), std::move(log));
  supervisor.run();
  return {};
}

}  // namespace grenlow_pool
