// The pump against real GLib sources on a context of its own: timers and
// descriptors are dispatched on the io_context's thread, sources attached
// from other threads wake it, readiness left over after a dispatch is not
// lost to the edge-triggered reactor, and nothing runs after stop().
#include "ice/main_context_pump.hpp"

#include <gtest/gtest.h>

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/unique_fd.hpp"
#include "test_support/executor_thread.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;
using ContextPtr = base::CPtr<GMainContext, g_main_context_unref>;

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> off_executor{false};
  const test::ExecutorThread* executor = nullptr;

  void hit() {
    if (!executor->on_executor()) {
      off_executor = true;
    }
    ++calls;
  }
};

// A descriptor source that reads one byte per dispatch: GLib sources are
// level-triggered, so bytes left behind must bring more dispatches even
// though no new data arrives to make a fresh edge.
struct OneByteReader {
  Counter* counter = nullptr;
  std::atomic<int> bytes{0};
  base::UniqueFd reader;  // the end the source reads
  base::UniqueFd writer;
  guint id = 0;  // the source's
  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<OneByteReader*>(data);
    char byte = 0;
    if (::read(fd, &byte, 1) == 1) {
      ++self->bytes;
      self->counter->hit();
    }
    return G_SOURCE_CONTINUE;
  }
};

// Attaches a OneByteReader source on its reading end.
void attach_reader(GMainContext* context, OneByteReader& state) {
  GSource* source = g_unix_fd_source_new(state.reader.get(), G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(&OneByteReader::on_readable), &state, nullptr);
  state.id = g_source_attach(source, context);
  g_source_unref(source);
}

// Both ends of a new non-blocking stream socket pair.
bool socket_pair(base::UniqueFd& reader, base::UniqueFd& writer) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
    return false;
  }
  reader = base::UniqueFd(ends[0]);
  writer = base::UniqueFd(ends[1]);
  return true;
}

class MainContextPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.reset(g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING));
    counter_.executor = &executor_;
    ASSERT_TRUE(executor_.run([this] { pump_ = MainContextPump::start(executor_.context(), context_.get()); }));
  }

  void TearDown() override {
    (void)executor_.run([this] {
      if (pump_) {
        pump_->stop();
      }
      pump_.reset();
    });
    executor_.stop();
  }

  // Attaches `source` to the context with `callback` and drops our reference.
  void attach(GSource* source, GSourceFunc callback) {
    g_source_set_callback(source, callback, &counter_, nullptr);
    g_source_attach(source, context_.get());
    g_source_unref(source);
  }

  // A new socket pair with a OneByteReader source on it, attached on the
  // executor.
  bool start_reader(OneByteReader& state) {
    state.counter = &counter_;
    return socket_pair(state.reader, state.writer) && executor_.run([&] { attach_reader(context_.get(), state); });
  }

  static gboolean count_once(gpointer data) {
    static_cast<Counter*>(data)->hit();
    return G_SOURCE_REMOVE;
  }

  test::ExecutorThread executor_;
  ContextPtr context_;
  std::shared_ptr<MainContextPump> pump_;
  Counter counter_;
};

TEST_F(MainContextPumpTest, TimersFireOnTheExecutorInDeadlineOrder) {
  struct Order {
    std::atomic<int> next{0};
    std::atomic<int> first{-1};
    std::atomic<int> second{-1};
  } order;
  const auto mark_first = [](gpointer data) -> gboolean {
    static_cast<Order*>(data)->first = static_cast<Order*>(data)->next++;
    return G_SOURCE_REMOVE;
  };
  const auto mark_second = [](gpointer data) -> gboolean {
    static_cast<Order*>(data)->second = static_cast<Order*>(data)->next++;
    return G_SOURCE_REMOVE;
  };
  ASSERT_TRUE(executor_.run([&] {
    GSource* late = g_timeout_source_new(60);
    g_source_set_callback(late, mark_second, &order, nullptr);
    g_source_attach(late, context_.get());
    g_source_unref(late);
    GSource* early = g_timeout_source_new(20);
    g_source_set_callback(early, mark_first, &order, nullptr);
    g_source_attach(early, context_.get());
    g_source_unref(early);
    attach(g_timeout_source_new(40), &count_once);
  }));
  ASSERT_TRUE(test::wait_until([&] { return order.next.load() == 2 && counter_.calls.load() == 1; }, 5s));
  EXPECT_EQ(order.first, 0);
  EXPECT_EQ(order.second, 1);
  EXPECT_FALSE(counter_.off_executor);
}

TEST_F(MainContextPumpTest, SourcesAttachedFromAnotherThreadWakeIt) {
  // Nothing else is attached: only the context's wakeup can start a cycle.
  for (int round = 1; round <= 3; ++round) {
    std::thread([this] { attach(g_idle_source_new(), &count_once); }).join();
    ASSERT_TRUE(test::wait_until([&] { return counter_.calls.load() == round; }, 5s)) << "round " << round;
  }
  EXPECT_FALSE(counter_.off_executor);
}

TEST_F(MainContextPumpTest, DescriptorReadinessLeftAfterADispatchIsNotLost) {
  OneByteReader state;
  ASSERT_TRUE(start_reader(state));
  // Bursts from another thread, each read back one byte per dispatch.
  constexpr int kBursts = 20;
  constexpr int kBurst = 50;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::string data(kBurst, 'x');
    ASSERT_EQ(::write(state.writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(test::wait_until([&] { return state.bytes.load() == (burst + 1) * kBurst; }, 5s))
        << "burst " << burst << ": " << state.bytes.load() << " bytes read";
  }
  EXPECT_FALSE(counter_.off_executor);
  // GLib's owner closes a descriptor on the executor thread, as libnice does.
  ASSERT_TRUE(executor_.run([&] {
    g_source_destroy(g_main_context_find_source_by_id(context_.get(), state.id));
    state.reader.reset();
    state.writer.reset();
  }));
}

// GLib's owner closes a descriptor and the same number comes back for
// another file in one go: the set of descriptors looks unchanged, yet the
// new file must be watched.
TEST_F(MainContextPumpTest, ADescriptorNumberReusedForAnotherFileIsWatchedAnew) {
  OneByteReader state;
  ASSERT_TRUE(start_reader(state));
  ASSERT_EQ(::write(state.writer.get(), "a", 1), 1);
  ASSERT_TRUE(test::wait_until([&] { return state.bytes.load() == 1; }, 5s));

  base::UniqueFd second_writer;
  ASSERT_TRUE(executor_.run([&] {
    g_source_destroy(g_main_context_find_source_by_id(context_.get(), state.id));
    base::UniqueFd second_reader;
    ASSERT_TRUE(socket_pair(second_reader, second_writer));
    // The reader's number now names the second pair's end.
    ASSERT_EQ(::dup2(second_reader.get(), state.reader.get()), state.reader.get());
    attach_reader(context_.get(), state);
  }));
  ASSERT_EQ(::write(second_writer.get(), "b", 1), 1);
  EXPECT_TRUE(test::wait_until([&] { return state.bytes.load() == 2; }, 5s));
  ASSERT_TRUE(executor_.run([&] {
    g_source_destroy(g_main_context_find_source_by_id(context_.get(), state.id));
    state.reader.reset();
  }));
}

// Work a source's callback queues runs once that dispatch has returned,
// in the order queued, on the executor; queued outside a dispatch, it still
// runs. A source the work attaches is polled by the coming wait.
TEST_F(MainContextPumpTest, WorkQueuedByADispatchRunsAfterItInOrder) {
  struct Log {
    MainContextPump* pump = nullptr;
    GMainContext* context = nullptr;
    Counter* counter = nullptr;
    std::vector<std::string> entries;  // executor only
    std::atomic<int> done{0};
  } log{pump_.get(), context_.get(), &counter_, {}, {}};
  const auto queue_work = [](gpointer data) -> gboolean {
    auto* log = static_cast<Log*>(data);
    log->pump->after_dispatch([log] { log->entries.push_back("first"); });
    log->pump->after_dispatch([log] {
      log->entries.push_back("second");
      GSource* timer = g_timeout_source_new(10);
      g_source_set_callback(timer, &MainContextPumpTest::count_once, log->counter, nullptr);
      g_source_attach(timer, log->context);
      g_source_unref(timer);
      ++log->done;
    });
    log->entries.push_back("callback returns");
    return G_SOURCE_REMOVE;
  };
  ASSERT_TRUE(executor_.run([&] {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, queue_work, &log, nullptr);
    g_source_attach(idle, context_.get());
    g_source_unref(idle);
  }));
  ASSERT_TRUE(test::wait_until([&] { return log.done.load() == 1 && counter_.calls.load() == 1; }, 5s));
  ASSERT_TRUE(executor_.run([&] {
    EXPECT_EQ(log.entries, (std::vector<std::string>{"callback returns", "first", "second"}));
    pump_->after_dispatch([&] { ++log.done; });
  }));
  EXPECT_TRUE(test::wait_until([&] { return log.done.load() == 2; }, 5s));
  EXPECT_FALSE(counter_.off_executor);
}

TEST_F(MainContextPumpTest, NothingRunsAfterStop) {
  ASSERT_TRUE(executor_.run([&] {
    attach(g_timeout_source_new(10), &count_once);
    pump_->stop();
  }));
  std::thread([this] { attach(g_idle_source_new(), &count_once); }).join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter_.calls.load(), 0);
  // The context is free to be run by someone else afterwards.
  ASSERT_TRUE(executor_.run([&] {
    while (g_main_context_iteration(context_.get(), FALSE) != FALSE) {
    }
  }));
  EXPECT_GE(counter_.calls.load(), 1);
}

}  // namespace
}  // namespace rtc::ice
