// usrsctp, process-wide: one initialisation shared by all associations.
//
// We start usrsctp without its own timer and raw-socket threads
// (usrsctp_init with threads opens raw IPPROTO_SCTP sockets when run as
// root, and its threads cannot be named or sized) and drive its timers from
// a thread of ours, "rtc sctp timer" (204800-byte stack). usrsctp still
// starts its idle "SCTP iterator" thread.
#include "sctp/usrsctp_library.hpp"

// usrsctp declares its debug switch only when SCTP_DEBUG is defined.
#define SCTP_DEBUG 1
#include <usrsctp.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "log.hpp"
#include "sctp/crc32c.hpp"
#include "sctp/errno_text.hpp"
#include "sctp/instance_registry.hpp"
#include "sctp/sctp_tuning.hpp"
#include "sctp/timer_pace.hpp"

namespace rtc::sctp {

namespace {

constexpr std::size_t kThreadStackSize = 204800;
constexpr std::string_view kTimerThreadName = "rtc sctp timer";
static_assert(kTimerThreadName.size() <= 15, "Linux thread names hold 15 characters");

void apply_sysctls() {
  usrsctp_sysctl_set_sctp_debug_on(0);
  usrsctp_sysctl_set_sctp_blackhole(0);
  // RFC 8831 §6.1: partial reliability; ECN means nothing over DTLS.
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // One address per association over AF_CONN: no address reconfiguration.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auto_asconf(0);
  // Stream reset closes data channels (RFC 8831 §6.7).
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  usrsctp_sysctl_set_sctp_default_cc_module(0);  // RFC 4960 congestion control
  usrsctp_sysctl_set_sctp_initial_cwnd(kInitialCwndMtus);
  usrsctp_sysctl_set_sctp_max_burst_default(kMaxBurst);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
  usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
  usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_init_rto_max_default(kInitRtoMaxMs);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
  usrsctp_sysctl_set_sctp_init_rtx_max_default(kInitRtxMax);
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(kAssociationRtxMax);
  usrsctp_sysctl_set_sctp_path_rtx_max_default(kAssociationRtxMax);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(kHeartbeatIntervalMs);
  usrsctp_sysctl_set_sctp_sendspace(static_cast<std::uint32_t>(kSendBufferSize));
  usrsctp_sysctl_set_sctp_recvspace(static_cast<std::uint32_t>(kReceiveBufferSize));
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxStreams);
}

std::atomic<bool> g_checksums_offloaded{false};

// State shared by all handles: usrsctp is process-global.
struct Shared {
  std::mutex mutex;  // guards everything below
  int handles = 0;
  bool initialised = false;
  bool timer_running = false;
  pthread_t timer_thread{};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop = false;  // under stop_mutex
  // Packets moved so far, and whether the timer thread waits on its coarse
  // tick (then the next packet wakes it).
  std::atomic<std::uint64_t> activity{0};
  std::atomic<bool> idle{false};
};

Shared& shared() {
  static Shared instance;
  return instance;
}

void* timer_loop(void* /*arg*/) {
  Shared& s = shared();
  TimerPace pace;
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(s.stop_mutex);
  while (!s.stop) {
    auto tick = pace.next(s.activity.load(), std::chrono::steady_clock::now());
    if (tick > kTimerTick) {
      // Announce the coarse wait, then look again: a packet that came in
      // between either shows in the count here or sees the flag and wakes us.
      s.idle.store(true);
      if (s.activity.load() != pace.seen()) {
        s.idle.store(false);
        tick = kTimerTick;
      }
    }
    s.stop_cv.wait_for(lock, tick, [&s, tick] { return s.stop || (tick > kTimerTick && !s.idle.load()); });
    s.idle.store(false);
    if (s.stop) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    if (elapsed.count() <= 0) {
      continue;
    }
    last += elapsed;
    lock.unlock();
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    lock.lock();
  }
  return nullptr;
}

[[nodiscard]] base::Status start_timer_thread(Shared& s) {
  {
    std::lock_guard lock(s.stop_mutex);
    s.stop = false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  const int error = pthread_create(&s.timer_thread, &attributes, &timer_loop, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return base::fail("starting the SCTP timer thread: " + errno_text(error));
  }
  pthread_setname_np(s.timer_thread, std::string(kTimerThreadName).c_str());
  s.timer_running = true;
  return {};
}

void stop_timer_thread(Shared& s) {
  if (!s.timer_running) {
    return;
  }
  {
    std::lock_guard lock(s.stop_mutex);
    s.stop = true;
  }
  s.stop_cv.notify_all();
  pthread_join(s.timer_thread, nullptr);
  s.timer_running = false;
}

class UsrsctpHandle final : public UsrsctpLibrary {
 public:
  ~UsrsctpHandle() override {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (--s.handles > 0) {
      return;
    }
    stop_timer_thread(s);
    // Fails while usrsctp still holds sockets or associations; then it stays
    // initialised and the next acquire reuses it.
    if (usrsctp_finish() == 0) {
      s.initialised = false;
    } else {
      stack_log().debug("usrsctp still busy at release; it stays initialised");
    }
  }
};

}  // namespace

bool UsrsctpLibrary::checksums_offloaded() noexcept {
  return g_checksums_offloaded.load(std::memory_order_acquire);
}

void UsrsctpLibrary::note_activity() noexcept {
  Shared& s = shared();
  s.activity.fetch_add(1);
  if (s.idle.load() && s.idle.exchange(false)) {
    // Taking the mutex orders this with the timer thread's check before it
    // waits: it is either still to look at the flag, or waiting and woken.
    { std::lock_guard lock(s.stop_mutex); }
    s.stop_cv.notify_all();
  }
}

base::Result<std::shared_ptr<UsrsctpLibrary>> UsrsctpLibrary::acquire() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.initialised) {
    usrsctp_init_nothreads(0, &InstanceRegistry::on_write, nullptr);
    apply_sysctls();
    if (hardware_crc32c_available()) {
      usrsctp_enable_crc32c_offload();
      g_checksums_offloaded.store(true, std::memory_order_release);
    }
    s.initialised = true;
  }
  if (!s.timer_running) {
    if (auto started = start_timer_thread(s); !started) {
      return tl::unexpected(started.error());
    }
  }
  ++s.handles;
  return std::make_shared<UsrsctpHandle>();
}

}  // namespace rtc::sctp
