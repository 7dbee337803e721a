// grenlow-pool: serves many users from one grenlow configuration by keeping
// a few grenlow sessions waiting on the relay and starting another whenever
// one receives its offer, up to a maximum. Each session is its own grenlow
// process, with its own local UDP socket.
//
//   grenlow-pool [--grenlow PATH] /etc/grenlow/game.toml
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config_loading.hpp"
#include "logging.hpp"
#include "pool_config.hpp"
#include "supervisor.hpp"

namespace {

// Turns the command line into one call of run_pool. The arguments give the grenlow program and the
// configuration path; the file is read and parsed completely before any session is started. Wrong
// usage ends with status 2, a failure to read, parse or run with status 1. Messages about
// arguments go straight to standard error, since the logger is set up after them.
constexpr std::string_view kUsage = R"(grenlow-pool: many grenlow sessions behind one configuration.

Usage: grenlow-pool [--grenlow PATH] CONFIG

  CONFIG          the sessions' grenlow configuration (a relay path:
                  Publish = true, PublishType = "ws"), with a [Pool] table:
                  Waiting (sessions kept waiting for an offer, default 4) and
                  MaxSessions (sessions at once, default 16)
  --grenlow PATH  the grenlow program (default: grenlow beside grenlow-pool)
  --help          this text

Log records go to standard error; GRENLOW_LOG sets the filter as for grenlow
(target "pool"; errors only when unset). SIGTERM or SIGINT ends every session
and then the pool, with status 0.
)";

// grenlow in the folder this program was started from.
std::string grenlow_beside_us() {
  std::string self(4096, '\0');
  // readlink writes no terminating zero and returns the length, so the string is cut to that
  // length below.
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return "/usr/bin/grenlow";
  self.resize(static_cast<std::size_t>(length));
  // Keeps everything up to and including the last slash: in "/opt/bin/grenlow-pool" it is at index
  // 8, so 9 characters remain and the result is "/opt/bin/grenlow".
  return self.substr(0, self.rfind('/') + 1) + "grenlow";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string grenlow = grenlow_beside_us();
  std::string config_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // As the last argument, --grenlow has no value and falls through to the unexpected argument
    // error, as does a second configuration path.
    if (args[i] == "--grenlow" && i + 1 < args.size()) {
      grenlow = args[++i];
    } else if (!args[i].starts_with("-") && config_path.empty()) {
      config_path = args[i];
    } else {
      std::cerr << grenlow_pool::kProgram << ": unexpected argument " << args[i] << " (see --help)\n";
      return 2;
    }
  }
  if (config_path.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  auto log = std::make_shared<spdlog::logger>("pool", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // getenv returns null for an unset variable, which must not be made into a string.
  const char* filter = std::getenv(grenlow::kLogFilterVariable);
  log->set_level(grenlow::parse_log_filter(filter == nullptr ? "" : filter).level_for("pool"));
  log->set_pattern("[%Y-%m-%dT%H:%M:%SZ %-5l %n] %v", spdlog::pattern_time_type::utc);
  log->flush_on(spdlog::level::trace);

  auto text = grenlow::read_config_file(config_path);
  if (!text) {
    log->error("{}: {}", config_path, text.error().text());
    return 1;
  }
  auto pool = grenlow_pool::parse_pool_config(*text);
  if (!pool) {
    log->error("{}: {}", config_path, pool.error().text());
    return 1;
  }
  // The parsed configuration is moved out here, so pool must not be used after this call.
  if (auto ran = grenlow_pool::run_pool({.grenlow = grenlow, .pool = std::move(*pool)}, log); !ran) {
    log->error("{}", ran.error().text());
    return 1;
  }
  return 0;
}
