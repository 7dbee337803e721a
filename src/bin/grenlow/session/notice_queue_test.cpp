// GatheringQueue and ShutdownQueue: capacity 1, posting never waits, the
// wait ends on a notice or when every sender is gone, blocking or on an
// io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "session/notice_queue.hpp"

namespace grenlow {
namespace {

using namespace std::chrono_literals;

TEST(NoticeQueue, HoldsOneNoticeAndDropsTheNext) {
  auto [sender, receiver] = make_shutdown_queue();
  EXPECT_TRUE(sender.post());
  EXPECT_FALSE(sender.post()) << "one is already pending";
  EXPECT_TRUE(receiver.try_take());
  EXPECT_FALSE(receiver.try_take());
  EXPECT_TRUE(sender.post()) << "room again";
}

TEST(NoticeQueue, PostAfterTheReceiverIsGoneIsDropped) {
  auto [sender, receiver] = make_gathering_queue();
  receiver.reset();
  EXPECT_FALSE(sender.post());
}

TEST(NoticeQueue, BlockingWaitTakesAPendingNotice) {
  auto [sender, receiver] = make_shutdown_queue();
  ASSERT_TRUE(sender.post());
  receiver.wait();
  EXPECT_FALSE(receiver.try_take()) << "the wait took it";
}

TEST(NoticeQueue, BlockingWaitEndsOnANoticeFromAnotherThread) {
  auto [sender, receiver] = make_shutdown_queue();
  std::thread poster([s = sender] {
    std::this_thread::sleep_for(20ms);
    (void)s.post();
  });
  receiver.wait();
  poster.join();
  EXPECT_FALSE(receiver.try_take());
}

TEST(NoticeQueue, BlockingWaitEndsWhenTheLastSenderIsGone) {
  auto [sender, receiver] = make_shutdown_queue();
  auto copy = sender;
  std::thread dropper([s = std::move(sender), c = std::move(copy)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.reset();
    std::this_thread::sleep_for(20ms);
    c.reset();
  });
  receiver.wait();
  dropper.join();
}

TEST(NoticeQueue, AsyncWaitRunsOnTheExecutorForPendingAndLaterNotices) {
  boost::asio::io_context executor;
  auto [sender, receiver] = make_gathering_queue();
  int woken = 0;
  ASSERT_TRUE(sender.post());  // before the wait: kept for it
  receiver.async_wait(executor, [&] { ++woken; });
  EXPECT_EQ(woken, 0) << "never runs inline";
  executor.run();
  executor.restart();
  EXPECT_EQ(woken, 1);

  receiver.async_wait(executor, [&] { ++woken; });
  executor.poll();
  EXPECT_EQ(woken, 1) << "nothing posted yet";
  std::thread poster([s = sender] { (void)s.post(); });
  poster.join();
  executor.restart();
  executor.run();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(receiver.try_take()) << "the wait took the notice";
}

TEST(NoticeQueue, AsyncWaitEndsWhenEverySenderIsGone) {
  boost::asio::io_context executor;
  auto [sender, receiver] = make_gathering_queue();
  bool woken = false;
  receiver.async_wait(executor, [&] { woken = true; });
  sender.reset();
  executor.run();
  EXPECT_TRUE(woken);
}

// Many posters at once leave exactly one pending notice.
TEST(NoticeQueue, ConcurrentPostsLeaveOneNotice) {
  auto [sender, receiver] = make_shutdown_queue();
  std::atomic<int> accepted{0};
  std::vector<std::thread> posters;
  posters.reserve(4);
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&, s = sender] {
      for (int j = 0; j < 1000; ++j) {
        if (s.post()) {
          ++accepted;
        }
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_TRUE(receiver.try_take());
  EXPECT_FALSE(receiver.try_take());
}

}  // namespace
}  // namespace grenlow
