// Pinning the calling thread by position of PinnedCores.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "forwarding/core_pinning.hpp"

namespace grenlow {
namespace {

std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  (void)pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) {
      cores.push_back(core);
    }
  }
  return cores;
}

// Each case runs on a thread of its own, so the test's thread stays free.
template <class Body>
std::vector<int> on_new_thread(Body body) {
  std::vector<int> cores;
  std::thread([&] {
    body();
    cores = allowed_cores();
  }).join();
  return cores;
}

TEST(CorePinning, EachPositionPinsToItsCore) {
  const auto all = allowed_cores();
  ASSERT_FALSE(all.empty());
  const int last = all.back();
  const std::optional<std::array<std::size_t, 4>> cores{
      {static_cast<std::size_t>(all.front()), 0, 0, static_cast<std::size_t>(last)}};
  EXPECT_EQ(on_new_thread([&] { pin_current_thread_to(cores, 0); }), std::vector<int>{all.front()});
  EXPECT_EQ(on_new_thread([&] { pin_current_thread_to(cores, 3); }), std::vector<int>{last});
}

TEST(CorePinning, AbsentListLeavesTheThreadAlone) {
  const auto all = allowed_cores();
  EXPECT_EQ(on_new_thread([] { pin_current_thread_to(std::nullopt, 0); }), all);
}

TEST(CorePinning, CoreTheMachineLacksLeavesTheThreadUnpinned) {
  const auto all = allowed_cores();
  // Numbers past the affinity set, and past the machine, change nothing.
  for (const std::size_t core : {std::size_t{CPU_SETSIZE}, std::size_t{CPU_SETSIZE} + 5, std::size_t{1} << 40}) {
    SCOPED_TRACE(core);
    EXPECT_EQ(on_new_thread([core] { pin_current_thread(core); }), all);
  }
  const std::size_t missing = static_cast<std::size_t>(all.back()) + 1;
  if (missing < CPU_SETSIZE && sysconf(_SC_NPROCESSORS_CONF) <= static_cast<long>(missing)) {
    EXPECT_EQ(on_new_thread([missing] { pin_current_thread(missing); }), all);
  }
}

TEST(CorePinning, NumbersFromSixtyFourOnAreRealCoreNumbers) {
  // 64 names core 64, not core 0: on a machine without it the thread stays
  // unpinned rather than landing on core 0.
  const auto all = allowed_cores();
  const auto cores = on_new_thread([] { pin_current_thread(64); });
  if (std::find(all.begin(), all.end(), 64) != all.end()) {
    EXPECT_EQ(cores, std::vector<int>{64});
  } else {
    EXPECT_EQ(cores, all);
  }
}

}  // namespace
}  // namespace grenlow
