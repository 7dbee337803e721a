// The run: the only place that decides the order of the tool's steps.
#pragma once

#include <memory>
#include <optional>

#include "lib/connection_config.hpp"
#include "rtc/session_description.hpp"
#include "runtime.hpp"
#include "stop_signals.hpp"

namespace grenlow {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUnreadableConfig = 1;
inline constexpr int kExitUsage = 2;

// The largest datagram carried, the size of the receive buffer.
inline constexpr std::size_t kMtu = 2040;

// What the run owns between its steps.
struct RunContext {
  osprel::ConnectionConfig config;
  std::unique_ptr<Runtime> runtime;
  // What SIGTERM and SIGINT do; absent when its thread could not start.
  std::optional<StopSignals> signals;
};

// Runs the whole tool; gives the process exit status.
[[nodiscard]] int run(int argc, char** argv);

// Steps from the peer connection to the end of forwarding, once the offer is
// decoded. Gives the exit status.
[[nodiscard]] int run_after_offer(RunContext& context, rtc::RTCSessionDescription offer);

// Writes a fatal report and gives the fatal exit status.
[[nodiscard]] int fatal(std::string_view text);

}  // namespace grenlow
