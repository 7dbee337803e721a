// Measurements of the secure data path (DTLS + SCTP + DCEP) between two
// associations in one process, each on its own executor thread. These are
// benchmarks, not tests: they are disabled by default, assert nothing about
// speed and print their figures. Run them on a release build:
//
//   rtc_transport_test --gtest_also_run_disabled_tests --gtest_filter='AssociationBench.*'
//
// Messages carry their send time and a sequence number; both sides share
// the process clock, so the latency is one-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dcep/data_channel.hpp"
#include "dtls/certificate.hpp"
#include "test_support/executor_thread.hpp"
#include "test_support/memory_pipe.hpp"
#include "transport/association.hpp"

namespace rtc {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageSize = 1200;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the receiving side saw.
struct Sink {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> first_counted{0};  // earlier sequence numbers are warm-up
  std::vector<std::int64_t> latencies_ns;       // executor B only until read
  std::atomic<bool> open{false};
};

struct Link {
  // 0: datagrams are handed straight to the other executor.
  std::uint64_t rate_bits_per_second = 0;
  std::chrono::microseconds latency{0};
  std::chrono::microseconds queue_limit{50'000};
};

// Two associations on two executors; A sends on the tool's channel kind
// (unordered, no retransmission), B records.
class BenchPair {
 public:
  explicit BenchPair(Link link) {
    auto cert_a = dtls::Certificate::generate();
    auto cert_b = dtls::Certificate::generate();
    if (link.rate_bits_per_second > 0) {
      pipe_ = test::MemoryPipe::create(link_executor_.context(), {.loss_percent = 0,
                                                                  .seed = 1,
                                                                  .latency = link.latency,
                                                                  .rate_bits_per_second = link.rate_bits_per_second,
                                                                  .queue_limit = link.queue_limit});
    }
    a_ = make(exec_a_, exec_b_, test::Side::A, true, *cert_a, (*cert_b)->fingerprint_sha256(), b_);
    b_ = make(exec_b_, exec_a_, test::Side::B, false, *cert_b, (*cert_a)->fingerprint_sha256(), a_);
    exec_a_.run([&] {
      DataChannelInit init;
      init.ordered = false;
      init.max_retransmits = 0;
      init.protocol = "raw";
      channel_ =
          std::make_shared<dcep::DataChannel>(exec_a_.context(), *dcep::ChannelSettings::from_init("data", init));
    });
    exec_b_.run([&] { (*b_)->start(); });
    exec_a_.run([&] { (*a_)->start(); });
    test::wait_until([&] { return sink_.open.load(); }, std::chrono::seconds(10));
    test::wait_until([&] { return channel_->id().has_value(); }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  ~BenchPair() {
    exec_a_.run([&] {
      channel_.reset();
      a_->reset();
    });
    exec_b_.run([&] { b_->reset(); });
    exec_a_.stop();
    exec_b_.stop();
    link_executor_.stop();
  }

  RTCDataChannel& channel() { return *channel_; }
  Sink& sink() { return sink_; }
  test::ExecutorThread& receiver_executor() { return exec_b_; }

 private:
  using Slot = std::shared_ptr<std::shared_ptr<Association>>;

  Slot make(test::ExecutorThread& own, test::ExecutorThread& other, test::Side side, bool client,
            const std::shared_ptr<const dtls::Certificate>& cert, std::string fingerprint, Slot& peer) {
    auto slot = std::make_shared<std::shared_ptr<Association>>();
    AssociationConfig config;
    config.executor = &own.context();
    config.certificate = cert;
    config.dtls_client = client;
    config.remote_fingerprint_sha256 = std::move(fingerprint);
    config.remote_max_message_size = kLocalMaxMessageSize;
    if (client) {
      config.on_state = [this, slot](AssociationState state, const std::string&) {
        if (state == AssociationState::Connected && *slot) {
          (void)(*slot)->open_channel(channel_);
        }
      };
    }
    net::io_context* other_context = &other.context();
    Slot* peer_slot = &peer;
    if (pipe_) {
      std::weak_ptr<test::MemoryPipe> pipe = pipe_;
      config.send_datagram = [pipe, side](std::span<const std::byte> d) {
        if (auto p = pipe.lock()) {
          p->send(side, d);
        }
      };
      pipe_->set_receiver(side, [slot, own_context = &own.context()](std::span<const std::byte> d) {
        net::post(*own_context, [slot, data = std::vector<std::byte>(d.begin(), d.end())] {
          if (*slot) {
            (*slot)->receive_datagram(data);
          }
        });
      });
    } else {
      config.send_datagram = [other_context, peer_slot](std::span<const std::byte> d) {
        net::post(*other_context, [peer = *peer_slot, data = std::vector<std::byte>(d.begin(), d.end())] {
          if (peer && *peer) {
            (*peer)->receive_datagram(data);
          }
        });
      };
    }
    config.on_remote_channel = [this](const std::shared_ptr<RTCDataChannel>& channel) {
      remote_ = channel;
      channel->on_event([this](DataChannelEvent event) {
        if (event.kind == DataChannelEvent::Kind::Open) {
          sink_.open = true;
        }
        if (event.kind != DataChannelEvent::Kind::Message || event.data.size() < 16) {
          return;
        }
        std::int64_t sent = 0;
        std::uint64_t sequence = 0;
        std::memcpy(&sent, event.data.data(), sizeof(sent));
        std::memcpy(&sequence, event.data.data() + 8, sizeof(sequence));
        if (sequence < sink_.first_counted.load(std::memory_order_relaxed)) {
          return;
        }
        sink_.latencies_ns.push_back(now_ns() - sent);
        sink_.received.fetch_add(1, std::memory_order_relaxed);
      });
    };
    auto association = Association::create(std::move(config));
    EXPECT_TRUE(association) << association.error().text();
    *slot = *association;
    return slot;
  }

  test::ExecutorThread exec_a_;
  test::ExecutorThread exec_b_;
  test::ExecutorThread link_executor_;
  std::shared_ptr<test::MemoryPipe> pipe_;
  Slot a_;
  Slot b_;
  std::shared_ptr<dcep::DataChannel> channel_;  // A opens it once connected
  std::shared_ptr<RTCDataChannel> remote_;
  Sink sink_;
};

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t attempted = 0;
  std::uint64_t refused = 0;
  std::uint64_t received = 0;
  double p50_ms = 0;
  double p90_ms = 0;
  double p99_ms = 0;
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Sends at `rate` messages/s (0: as fast as send() returns): a warm-up of
// one second (congestion window growth), then `duration` measured; then
// waits for stragglers and reads the sink.
RunResult run(BenchPair& pair, double rate, std::chrono::milliseconds duration) {
  RunResult r;
  std::vector<std::byte> message(kMessageSize);
  auto start = Clock::now();
  const auto warm_end = start + std::chrono::seconds(1);
  const auto end = warm_end + duration;
  // Sequence numbers grow across runs, so a run never counts an earlier one's
  // stragglers.
  static std::uint64_t sequence = 0;
  std::uint64_t first = sequence;
  bool warm = false;
  double cpu_start = 0;
  const auto reset = [&] {
    first = sequence;
    pair.sink().first_counted = first;
    pair.receiver_executor().run([&] { pair.sink().latencies_ns.clear(); });
    r = {};
    start = Clock::now();
    cpu_start = process_cpu_seconds();
  };
  while (Clock::now() < end) {
    if (!warm && Clock::now() >= warm_end) {
      warm = true;
      reset();
    }
    if (rate > 0) {
      const auto due = start + std::chrono::nanoseconds(
                                   static_cast<std::int64_t>(1e9 * static_cast<double>(sequence - first) / rate));
      if (due > Clock::now()) {
        std::this_thread::sleep_until(due);
      }
    }
    const std::int64_t t = now_ns();
    std::memcpy(message.data(), &t, sizeof(t));
    std::memcpy(message.data() + 8, &sequence, sizeof(sequence));
    ++sequence;
    ++r.attempted;
    if (!pair.channel().send(message, false)) {
      ++r.refused;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.cpu_seconds = process_cpu_seconds() - cpu_start;
  std::vector<std::int64_t> latencies;
  pair.receiver_executor().run([&] {
    latencies = std::move(pair.sink().latencies_ns);
    pair.sink().latencies_ns.clear();
  });
  r.received = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p50_ms = latencies[latencies.size() / 2] / 1e6;
    r.p90_ms = latencies[latencies.size() * 9 / 10] / 1e6;
    r.p99_ms = latencies[latencies.size() * 99 / 100] / 1e6;
  }
  return r;
}

void print(const char* what, const RunResult& r) {
  const double delivered_rate = r.received / r.seconds;
  const double loss = r.attempted == 0 ? 0 : 100.0 * (1.0 - static_cast<double>(r.received) / r.attempted);
  std::printf(
      "%-26s offered %7.0f/s delivered %7.0f/s (%6.1f Mbit/s) loss %5.2f%% (refused %llu) "
      "one-way p50 %6.2f p90 %6.2f p99 %6.2f ms; CPU %5.1f us/msg\n",
      what, r.attempted / r.seconds, delivered_rate, delivered_rate * kMessageSize * 8 / 1e6, loss,
      static_cast<unsigned long long>(r.refused), r.p50_ms, r.p90_ms, r.p99_ms,
      r.received == 0 ? 0.0 : 1e6 * r.cpu_seconds / r.received);
  std::fflush(stdout);
}

TEST(AssociationBench, DISABLED_ThroughputAndLatencyInProcess) {
  BenchPair pair({});
  print("as fast as send() allows", run(pair, 0, std::chrono::seconds(3)));
  for (double rate : {10'000.0, 20'000.0, 40'000.0, 60'000.0, 80'000.0, 100'000.0, 150'000.0}) {
    char what[64];
    std::snprintf(what, sizeof(what), "paced %.0f msg/s", rate);
    print(what, run(pair, rate, std::chrono::seconds(2)));
  }
}

// A fixed load for profilers (perf, callgrind): 2 s at 5000 messages/s.
TEST(AssociationBench, DISABLED_FixedLoadForProfiling) {
  BenchPair pair({});
  print("paced 5000 msg/s", run(pair, 5000, std::chrono::seconds(2)));
}

// Links with 20 ms one-way delay and a 50 ms router queue: latency at half
// the link rate and at twice what the link carries shows how stale queued
// data gets (our send budget bounds it).
TEST(AssociationBench, DISABLED_BufferbloatOnConstrainedLinks) {
  for (double megabits : {50.0, 5.0}) {
    BenchPair pair({.rate_bits_per_second = static_cast<std::uint64_t>(megabits * 1e6),
                    .latency = std::chrono::milliseconds(20),
                    .queue_limit = std::chrono::milliseconds(50)});
    const double capacity = megabits * 1e6 / 8 / (kMessageSize + 100);  // messages/s, with headers
    char what[64];
    std::snprintf(what, sizeof(what), "%.0f Mbit/s link, half rate", megabits);
    print(what, run(pair, capacity / 2, std::chrono::seconds(3)));
    std::snprintf(what, sizeof(what), "%.0f Mbit/s link, twice rate", megabits);
    print(what, run(pair, capacity * 2, std::chrono::seconds(3)));
  }
}

}  // namespace
}  // namespace rtc
