// The process-wide list of forwarding-thread handles. Handles are appended
// when a thread starts and never removed; the watch loop reads the list.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "thread.hpp"

namespace grenlow {

class UnitRegistry {
 public:
  // The one registry of the process, created empty on first use.
  [[nodiscard]] static UnitRegistry& instance();

  void append(ThreadHandle handle);

  // Calls `visit` for every handle in the order of registration, with the
  // registry's lock held.
  void for_each(const std::function<void(const ThreadHandle&)>& visit);

 private:
  UnitRegistry() = default;
  std::mutex mutex_;
  std::vector<ThreadHandle> handles_;
};

}  // namespace grenlow
