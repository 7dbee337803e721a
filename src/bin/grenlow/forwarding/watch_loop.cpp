// The watch loop. It holds the registry's lock while it logs one pass.
#include "forwarding/watch_loop.hpp"

#include <thread>

#include "forwarding/unit_registry.hpp"
#include "logging.hpp"

namespace grenlow {

void run_watch_pass() {
  UnitRegistry::instance().for_each([](const ThreadHandle& handle) {
    if (handle.finished()) {
      log().info("Done, dead or killed: {}", kThreadHandleText);
    } else {
      log().info("Alive: {}", kThreadHandleText);
    }
  });
}

void run_watch_loop() {
  while (true) {
    run_watch_pass();
    std::this_thread::sleep_for(kWatchPeriod);
  }
}

}  // namespace grenlow
