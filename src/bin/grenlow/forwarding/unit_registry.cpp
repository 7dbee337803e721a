// The registry's list and its lock.
#include "forwarding/unit_registry.hpp"

namespace grenlow {

UnitRegistry& UnitRegistry::instance() {
  static UnitRegistry registry;
  return registry;
}

void UnitRegistry::append(ThreadHandle handle) {
  const std::lock_guard lock(mutex_);
  handles_.push_back(std::move(handle));
}

void UnitRegistry::for_each(const std::function<void(const ThreadHandle&)>& visit) {
  const std::lock_guard lock(mutex_);
  for (const auto& handle : handles_) {
    visit(handle);
  }
}

}  // namespace grenlow
