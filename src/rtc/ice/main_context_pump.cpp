// GLib's main loop iteration, taken apart: where g_main_context_iteration
// would block in poll(), the pump returns to the io_context with a wait on
// every descriptor of the query and a timer for its timeout; the handler of
// the first to fire gives GLib that descriptor's readiness as poll() would
// have, checks and dispatches, and queries again.
#include "ice/main_context_pump.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace rtc::ice {
namespace {

namespace net = boost::asio;

// A descriptor the reactor cannot watch (epoll refuses regular files) is
// polled at this period instead.
constexpr gint kUnwatchablePollMs = 10;

constexpr std::chrono::seconds kIdentityCheckPeriod{1};

constexpr gushort kReadEvents = G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR;

// GLib's timeout (-1: none) shortened to at most `bound` milliseconds.
[[nodiscard]] gint at_most(gint timeout, gint bound) {
  return timeout < 0 ? bound : std::min(timeout, bound);
}

// What a descriptor number refers to: a number GLib closed and reused for
// another file must not keep the first file's registration.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

[[nodiscard]] std::optional<FileIdentity> identity_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{status.st_dev, status.st_ino};
}

// One descriptor of the context, registered with the io_context's reactor.
// The descriptor stays GLib's: it is released, never closed, here.
struct Watch {
  Watch(net::io_context& io, std::uint64_t serial) : descriptor(io), serial(serial) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (descriptor.is_open()) {
      (void)descriptor.release();
    }
  }

  net::posix::stream_descriptor descriptor;
  std::uint64_t serial;
  FileIdentity identity;
  bool reading = false;
  bool writing = false;
};

class AsioMainContextPump final : public MainContextPump, public std::enable_shared_from_this<AsioMainContextPump> {
 public:
  AsioMainContextPump(net::io_context& io, GMainContext* context)
      : io_(io), context_(g_main_context_ref(context)), timer_(io) {}

  ~AsioMainContextPump() override {
    stop();
    g_main_context_unref(context_);
  }

  void begin() { post_cycle(); }

  void after_dispatch(std::function<void()> work) override {
    if (dispatching_) {
      after_dispatch_.push_back(std::move(work));
    } else {
      net::post(io_, std::move(work));  // called outside a dispatch: no cycle would run it soon
    }
  }

  void stop() noexcept override {
    stopped_ = true;
    timer_armed_ = false;
    timer_.cancel();
    watches_.clear();
    after_dispatch_.clear();
    prepared_ = false;
  }

 private:
  void post_cycle() {
    if (cycle_posted_) {
      return;
    }
    cycle_posted_ = true;
    net::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->cycle_posted_ = false;
        self->cycle();
      }
    });
  }

  // One turn of GLib's loop: check and dispatch what the last query waited
  // for, then prepare and query for the next wait. `fired` is the descriptor
  // whose wait completed (with the events it waited for), if any: GLib sees
  // it ready and the others not, as a poll() a moment earlier would have
  // said; descriptors ready as well fire their own waits next.
  void cycle(int fired = -1, gushort events = 0) {
    if (stopped_) {
      return;
    }
    if (prepared_) {
      if (!g_main_context_acquire(context_)) {
        return;
      }
      g_main_context_push_thread_default(context_);
      prepared_ = false;
      for (GPollFD& fd : fds_) {
        fd.revents = fd.fd == fired ? static_cast<gushort>(fd.events & events) : 0;
      }
      if (g_main_context_check(context_, priority_, fds_.data(), static_cast<gint>(fds_.size())) != FALSE) {
        dispatching_ = true;
        g_main_context_dispatch(context_);
        dispatching_ = false;
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_release(context_);
      // Outside the context, as a handler of its own would run, and before
      // the query: whatever the work attaches is in the coming wait.
      run_after_dispatch();
      if (stopped_) {
        return;
      }
    }
    if (!g_main_context_acquire(context_)) {
      return;
    }
    g_main_context_push_thread_default(context_);
    gint timeout = -1;
    bool ready = false;
    if (!stopped_) {
      ready = g_main_context_prepare(context_, &priority_) != FALSE;
      query(timeout);
      prepared_ = true;
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_release(context_);
    if (stopped_) {
      return;
    }
    // The reactor re-arms a descriptor's registration with each wait, which
    // reports readiness that came before the wait: nothing is missed between
    // the query and the arming.
    if (ready || !arm(timeout)) {
      post_cycle();
    }
  }

  void run_after_dispatch() {
    while (!after_dispatch_.empty() && !stopped_) {
      running_.swap(after_dispatch_);
      for (auto& work : running_) {
        work();
      }
      running_.clear();
    }
  }

  void query(gint& timeout) {
    fds_.resize(std::max<std::size_t>(fds_.size(), 4));
    for (;;) {
      const gint wanted =
          g_main_context_query(context_, priority_, &timeout, fds_.data(), static_cast<gint>(fds_.size()));
      if (static_cast<std::size_t>(wanted) <= fds_.size()) {
        fds_.resize(static_cast<std::size_t>(wanted));
        return;
      }
      fds_.resize(static_cast<std::size_t>(wanted));
    }
  }

  // Waits for any descriptor of the query or its timeout. False when
  // something is ready already.
  bool arm(gint timeout) {
    // The set of descriptors changes when sources come and go (set-up and
    // tear-down, not the data path): then forget the ones no longer polled,
    // and any whose number now names another file. A number closed and
    // reused for another file within one dispatch leaves the set as it was;
    // the check every kIdentityCheckPeriod finds that one.
    const auto now = std::chrono::steady_clock::now();
    if (fds_changed() || now - identities_checked_ >= kIdentityCheckPeriod) {
      identities_checked_ = now;
      for (auto it = watches_.begin(); it != watches_.end();) {
        const bool polled =
            std::any_of(fds_.begin(), fds_.end(), [&](const GPollFD& fd) { return fd.fd == it->first; });
        it = polled && identity_of(it->first) == it->second->identity ? std::next(it) : watches_.erase(it);
      }
    }
    for (const GPollFD& fd : fds_) {
      auto& watch = watches_[fd.fd];
      if (!watch) {
        watch = std::make_unique<Watch>(io_, ++serial_);
        watch->identity = identity_of(fd.fd).value_or(FileIdentity{});
        boost::system::error_code error;
        watch->descriptor.assign(fd.fd, error);  // on failure it stays closed
      }
      if (!watch->descriptor.is_open()) {
        timeout = at_most(timeout, kUnwatchablePollMs);  // watched by the timer instead
        continue;
      }
      if ((fd.events & kReadEvents) != 0 && !watch->reading) {
        watch->reading = true;
        wait(*watch, fd.fd, net::posix::stream_descriptor::wait_read);
      }
      if ((fd.events & G_IO_OUT) != 0 && !watch->writing) {
        watch->writing = true;
        wait(*watch, fd.fd, net::posix::stream_descriptor::wait_write);
      }
    }
    if (!watches_.empty()) {
      const auto check_in =
          std::chrono::ceil<std::chrono::milliseconds>(identities_checked_ + kIdentityCheckPeriod - now);
      timeout = at_most(timeout, static_cast<gint>(std::max<std::int64_t>(1, check_in.count())));
    }
    if (timeout < 0) {
      if (timer_armed_) {
        timer_armed_ = false;
        timer_.cancel();
      }
      return true;
    }
    if (timeout == 0) {
      return false;
    }
    // GLib counts in whole milliseconds, rounded up: a pending timer within a
    // millisecond of the new deadline stays as it is.
    const auto deadline = now + std::chrono::milliseconds(timeout);
    if (timer_armed_ && deadline - timer_.expiry() < std::chrono::milliseconds(1) &&
        timer_.expiry() - deadline < std::chrono::milliseconds(1)) {
      return true;
    }
    timer_armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error == net::error::operation_aborted) {
        return;
      }
      if (auto self = weak.lock()) {
        self->timer_armed_ = false;
        self->cycle();
      }
    });
    return true;
  }

  [[nodiscard]] bool fds_changed() {
    const bool same =
        std::equal(fds_.begin(), fds_.end(), armed_fds_.begin(), armed_fds_.end(),
                   [](const GPollFD& a, const GPollFD& b) { return a.fd == b.fd && a.events == b.events; });
    if (!same) {
      armed_fds_ = fds_;
    }
    return !same;
  }

  void wait(Watch& watch, int fd, net::posix::stream_descriptor::wait_type type) {
    watch.descriptor.async_wait(
        type, [weak = weak_from_this(), fd, serial = watch.serial, type](const boost::system::error_code& error) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          if (auto it = self->watches_.find(fd); it != self->watches_.end() && it->second->serial == serial) {
            (type == net::posix::stream_descriptor::wait_read ? it->second->reading : it->second->writing) = false;
          }
          // A failed wait (the descriptor went away) also calls for a new query.
          if (error != net::error::operation_aborted) {
            self->cycle(fd, type == net::posix::stream_descriptor::wait_read ? kReadEvents : gushort{G_IO_OUT});
          }
        });
  }

  net::io_context& io_;
  GMainContext* context_;
  net::steady_timer timer_;
  std::map<int, std::unique_ptr<Watch>> watches_;
  std::vector<GPollFD> fds_;
  std::vector<GPollFD> armed_fds_;                     // the set of the last arming
  std::vector<std::function<void()>> after_dispatch_;  // queued by the dispatch
  std::vector<std::function<void()>> running_;         // being run (both keep their capacity)
  gint priority_ = 0;
  std::uint64_t serial_ = 0;
  std::chrono::steady_clock::time_point identities_checked_{};
  bool prepared_ = false;
  bool dispatching_ = false;
  bool timer_armed_ = false;
  bool cycle_posted_ = false;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<MainContextPump> MainContextPump::start(net::io_context& io, GMainContext* context) {
  auto pump = std::make_shared<AsioMainContextPump>(io, context);
  pump->begin();
  return pump;
}

}  // namespace rtc::ice
