// The channel event task, the closer and the watch loop together, on a real
// runtime, real UDP sockets on 127.0.0.1 and a fake data channel.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "forwarding/channel_event_task.hpp"
#include "forwarding/closer.hpp"
#include "forwarding/sq_entry.hpp"
#include "forwarding/unit_registry.hpp"
#include "forwarding/watch_loop.hpp"
#include "runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/fake_data_channel.hpp"
#include "test_support/udp_pair.hpp"

namespace grenlow {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::CapturedLog;
using test::UdpPair;

bool contains(const std::vector<std::string>& records, const std::string& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

// Polls `done` until it holds, or `timeout` passed.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until `record` has been logged, or `timeout` passed.
bool wait_for_record(const CapturedLog& log, const std::string& record, std::chrono::milliseconds timeout) {
  return eventually([&] { return contains(log.records(), record); }, timeout);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) {
      names.push_back(name);
    }
  }
  ::closedir(tasks);
  return names;
}

std::size_t registered_units() {
  std::size_t count = 0;
  UnitRegistry::instance().for_each([&](const ThreadHandle&) { ++count; });
  return count;
}

// Every registered unit from index `first` on has finished, within `timeout`.
bool units_finished(std::size_t first, std::chrono::milliseconds timeout) {
  return eventually(
      [first] {
        bool all = true;
        std::size_t index = 0;
        UnitRegistry::instance().for_each([&](const ThreadHandle& handle) {
          if (index++ >= first && !handle.finished()) {
            all = false;
          }
        });
        return all;
      },
      timeout);
}

std::unique_ptr<Runtime> main_runtime() {
  auto runtime = Runtime::create({.thread_name = "ASIO: main", .worker_count = 1, .on_thread_start = {}});
  EXPECT_TRUE(runtime);
  return std::move(*runtime);
}

struct Pipeline {
  CapturedLog log;
  std::unique_ptr<Runtime> runtime = main_runtime();
  std::shared_ptr<test::FakeDataChannel> channel = std::make_shared<test::FakeDataChannel>(runtime->context());
  UdpPair sockets = UdpPair::make(200ms);
  std::size_t first_unit = registered_units();

  osprel::ConnectionConfig config(std::optional<std::uint64_t> limit) const {
    osprel::ConnectionConfig c;
    c.Type = "UDP";
    c.WebRTCMode = "Accept";
    c.TimeoutCountMax = limit;
    return c;
  }

  ~Pipeline() {
    // Units log until they are gone: wait for them before the log goes.
    EXPECT_TRUE(units_finished(first_unit, 20s));
  }
};

TEST(ChannelEventTask, OpenStartsTheUnitsAndTrafficFlowsBothWays) {
  Pipeline p;
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  run_channel_event_task(p.runtime->context(), ChannelTaskInputs{
                                                   .config = p.config(100),
                                                   .stop_sender = stop_sender,
                                                   .stop_receiver = stop_receiver,
                                                   .shutdown = shutdown_sender,
                                                   .channel = p.channel,
                                                   .writer_socket = base::UniqueFd(::dup(p.sockets.tool.get())),
                                                   .reader_socket = base::UniqueFd(::dup(p.sockets.tool.get())),
                                                   .fatal = std::make_shared<FatalReport>(),
                                               });
  // A datagram that arrives before the open waits in the socket.
  p.sockets.peer_send(bytes_of(11));
  p.channel->emit_open();
  ASSERT_TRUE(wait_for_record(p.log, "info WRTC SQ -> WRTC", 5s));
  // The sender logs from its own thread, possibly before the task has
  // registered its handle.
  EXPECT_TRUE(eventually([&] { return registered_units() == p.first_unit + 3; }, 5s)) << registered_units();

  auto early = p.channel->wait_sent(1, 5s);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0], bytes_of(11));

  // Messages, text and binary and empty, become datagrams.
  const std::vector<std::vector<std::byte>> messages{bytes_of(3), {}, bytes_of(2040)};
  p.channel->emit_message(messages[0], true);
  p.channel->emit_message(messages[1]);
  p.channel->emit_message(messages[2]);
  for (const auto& message : messages) {
    auto datagram = p.sockets.peer_receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, message);
  }

  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "OS->DC"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "UDP SQ -> UDP"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ASIO: OS->DC"), 1);

  const auto records = p.log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "info Data channel 'data'-'1' open.");
  EXPECT_EQ(records[1], "info Spawning: UDP SQ -> UDP");
  for (const char* line : {"info UDP SQ -> UDP started.", "info Spawned thread: UDP -> WRTC SQ.",
                           "info Spawned the thread: WRTC SQ (read) => DataChannel (write)"}) {
    EXPECT_TRUE(contains(records, line)) << line;
  }

  // The close ends the task; the writer finds its producer gone, ends for
  // inactivity, and its tokens stop the other two.
  std::promise<void> closed;
  p.channel->close([&](const base::Status&) { closed.set_value(); });
  closed.get_future().wait();
  EXPECT_TRUE(units_finished(p.first_unit, 10s));
  const auto end = p.log.records();
  for (const char* line : {"info [WRTC -> UDP SQ] DC closed.",
                           "info Quitting due to inactivity... (No data channel message has been received.)",
                           "info Exiting UDP SQ -> UDP concurrency unit (gracefully)",
                           "info [UDP -> WRTC SQ] Exiting thread (gracefully)...",
                           "info [WRTC SQ -> WRTC] Exiting thread (gracefully)..."}) {
    EXPECT_TRUE(contains(end, line)) << line;
  }
}

TEST(ChannelEventTask, MessagesBeyondTheQueueAreDroppedWhileTheWriterIsBusy) {
  Pipeline p;
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  run_channel_event_task(p.runtime->context(), ChannelTaskInputs{
                                                   .config = p.config(100),
                                                   .stop_sender = stop_sender,
                                                   .stop_receiver = stop_receiver,
                                                   .shutdown = shutdown_sender,
                                                   .channel = p.channel,
                                                   .writer_socket = base::UniqueFd(::dup(p.sockets.tool.get())),
                                                   .reader_socket = base::UniqueFd(::dup(p.sockets.tool.get())),
                                                   .fatal = std::make_shared<FatalReport>(),
                                               });
  // Before the open nothing consumes the UDP SQ: of 200 messages 128 wait.
  for (unsigned i = 0; i < 200; ++i) {
    p.channel->emit_message(bytes_of(4, i));
  }
  p.channel->emit_open();
  std::size_t delivered = 0;
  while (p.sockets.peer_receive(500ms)) {
    ++delivered;
  }
  EXPECT_EQ(delivered, kSendQueueCapacity);
  std::promise<void> closed;
  p.channel->close([&](const base::Status&) { closed.set_value(); });
  closed.get_future().wait();
}

TEST(Closer, InactivityEndsTheRunInOrderAndHandsBackTheChannelAndSocket) {
  Pipeline p;
  auto stop = make_stop_queue();
  auto shutdown = make_shutdown_queue();
  const int socket_fd = p.sockets.tool.get();
  auto closer = std::async(std::launch::async, [&] {
    return run_closer(p.runtime->context(), CloserInputs{
                                                .config = p.config(0),
                                                .socket = std::move(p.sockets.tool),
                                                .channel = p.channel,
                                                .stop_sender = std::move(stop.first),
                                                .stop_receiver = std::move(stop.second),
                                                .shutdown_receiver = std::move(shutdown.second),
                                                .shutdown_sender = std::move(shutdown.first),
                                            });
  });
  p.channel->emit_open();
  // TimeoutCountMax = 0: the first quiet period ends a socket unit.
  ASSERT_EQ(closer.wait_for(20s), std::future_status::ready);
  auto outputs = closer.get();
  ASSERT_TRUE(outputs) << outputs.error().text();
  EXPECT_EQ(outputs->socket.get(), socket_fd);
  EXPECT_EQ(outputs->channel, p.channel);
  EXPECT_EQ(p.channel->close_calls(), 1);
  const auto records = p.log.records();
  const auto closing = std::find(records.begin(), records.end(), "info [asio initial] + [WRTC -> UDP SQ] Closing!");
  ASSERT_NE(closing, records.end());
  // The unit posts its tokens and notices before it logs why it quits, so
  // the closer's line may come first.
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = p.log.records();
        return std::any_of(now.begin(), now.end(),
                           [](const std::string& r) { return r.starts_with("info Quitting due to inactivity..."); });
      },
      5s));
  EXPECT_TRUE(wait_for_record(p.log, "info [WRTC -> UDP SQ] DC closed.", 5s));
}

TEST(Closer, AFailedConnectionNoticeBeforeTheOpenClosesTheChannel) {
  Pipeline p;
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  ASSERT_TRUE(shutdown_sender.post());  // as "failed" during signaling would
  auto outputs = run_closer(p.runtime->context(), CloserInputs{
                                                      .config = p.config(std::nullopt),
                                                      .socket = std::move(p.sockets.tool),
                                                      .channel = p.channel,
                                                      .stop_sender = std::move(stop_sender),
                                                      .stop_receiver = std::move(stop_receiver),
                                                      .shutdown_receiver = std::move(shutdown_receiver),
                                                      .shutdown_sender = std::move(shutdown_sender),
                                                  });
  ASSERT_TRUE(outputs);
  EXPECT_EQ(p.channel->close_calls(), 1);
  EXPECT_EQ(registered_units(), p.first_unit) << "the channel never opened";
}

TEST(Closer, CloseErrorIsLoggedAndTheCloserStillFinishes) {
  Pipeline p;
  p.channel->fail_close_with("transport already gone");
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  ASSERT_TRUE(shutdown_sender.post());
  auto outputs = run_closer(p.runtime->context(), CloserInputs{
                                                      .config = p.config(std::nullopt),
                                                      .socket = std::move(p.sockets.tool),
                                                      .channel = p.channel,
                                                      .stop_sender = std::move(stop_sender),
                                                      .stop_receiver = std::move(stop_receiver),
                                                      .shutdown_receiver = std::move(shutdown_receiver),
                                                      .shutdown_sender = std::move(shutdown_sender),
                                                  });
  ASSERT_TRUE(outputs);
  EXPECT_TRUE(contains(p.log.records(), "error Error closing DC: transport already gone"));
}

TEST(Closer, WaitEndsWhenNoShutdownSenderIsLeft) {
  Pipeline p;
  auto [stop_sender, stop_receiver] = make_stop_queue();
  auto [shutdown_sender, shutdown_receiver] = make_shutdown_queue();
  // The stream ends without an open: the task ends and drops the last sender.
  p.channel->emit(test::FakeDataChannel::event_of(rtc::DataChannelEvent::Kind::EndOfStream));
  auto outputs = run_closer(p.runtime->context(), CloserInputs{
                                                      .config = p.config(std::nullopt),
                                                      .socket = std::move(p.sockets.tool),
                                                      .channel = p.channel,
                                                      .stop_sender = std::move(stop_sender),
                                                      .stop_receiver = std::move(stop_receiver),
                                                      .shutdown_receiver = std::move(shutdown_receiver),
                                                      .shutdown_sender = std::move(shutdown_sender),
                                                  });
  ASSERT_TRUE(outputs);
  EXPECT_TRUE(contains(p.log.records(), "info [asio initial] + [WRTC -> UDP SQ] Closing!"));
}

TEST(WatchLoop, ReportsEveryRegisteredThreadAliveOrDone) {
  CapturedLog log;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto done = spawn_thread("test-done", 0, [] {});
  auto alive = spawn_thread("test-alive", 0, [released] { released.wait(); });
  ASSERT_TRUE(done && alive);
  for (int i = 0; i < 500 && !done->finished(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto before = registered_units();
  UnitRegistry::instance().append(std::move(*done));
  UnitRegistry::instance().append(std::move(*alive));
  run_watch_pass();
  release.set_value();
  const auto records = log.records();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before], "info Done, dead or killed: ThreadHandle { .. }");
  EXPECT_EQ(records[before + 1], "info Alive: ThreadHandle { .. }");
}

}  // namespace
}  // namespace grenlow
