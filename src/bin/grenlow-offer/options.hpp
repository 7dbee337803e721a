// grenlow-offer's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace grenlow_offer {

inline constexpr std::string_view kProgram = "grenlow-offer";

struct Options {
  bool help = false;
  std::string listen = "127.0.0.1:0";
  std::string send_to;
  bool echo = false;
  bool answer = false;
  std::string ice_listen = "0.0.0.0:0";
  std::vector<std::string> stun;
  std::vector<std::string> turn;
  std::string username;
  std::string credential;
  std::chrono::seconds timeout{60};
  std::string log_level = "info";
  // Signaling through a grenlow-relay path instead of the console.
  std::string relay;
  std::optional<std::string> psk_file;
  std::uint64_t tolerance_seconds = 30;
  // One session per local client address, each through the relay.
  bool per_flow = false;
  std::size_t max_flows = 16;
  std::chrono::seconds flow_idle{60};
};

// The --help text.
[[nodiscard]] std::string_view usage() noexcept;

// Errors name the option at fault; the caller prints them and exits with 2.
[[nodiscard]] base::Result<Options> parse_options(const std::vector<std::string_view>& args);

}  // namespace grenlow_offer
