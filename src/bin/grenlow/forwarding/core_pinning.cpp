// Thread affinity through pthread_setaffinity_np on the calling thread.
#include "forwarding/core_pinning.hpp"

#include <pthread.h>
#include <sched.h>

namespace grenlow {

void pin_current_thread(std::size_t core) noexcept {
  if (core >= CPU_SETSIZE) {
    return;  // beyond what an affinity set can name: stay unpinned
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void pin_current_thread_to(const std::optional<std::array<std::size_t, 4>>& cores, std::size_t position) noexcept {
  if (cores && position < cores->size()) {
    pin_current_thread((*cores)[position]);
  }
}

}  // namespace grenlow
