// The "Watchdog" thread's body: every 600 seconds, one Info line per
// registered forwarding thread telling whether it is still alive.
#pragma once

#include <chrono>
#include <string_view>

namespace grenlow {

inline constexpr std::chrono::seconds kWatchPeriod{600};

// What the watch loop prints for any thread handle: the same text for all.
inline constexpr std::string_view kThreadHandleText = "ThreadHandle { .. }";

// One pass over the UnitRegistry: "Alive: {unit}" or "Done, dead or killed:
// {unit}" per handle, in the order of registration.
void run_watch_pass();

// Passes forever, the first at once, then one every kWatchPeriod.
[[noreturn]] void run_watch_loop();

}  // namespace grenlow
