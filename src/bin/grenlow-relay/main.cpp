// grenlow-relay: the WebSocket signaling endpoint that pairs offering clients
// with answering grenlow instances on each path. One argument: the TOML
// configuration file.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "relay_config.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <configuration.toml>\n", argc > 0 ? argv[0] : "grenlow-relay");
    return 2;
  }
  // The log goes to standard error, like grenlow's.
  spdlog::set_default_logger(spdlog::stderr_color_mt("relay"));
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  auto config = relay::load_relay_config(argv[1]);
  if (!config) {
    spdlog::critical("configuration: {}", config.error().text());
    return 1;
  }
  if (auto ran = relay::run_relay(*config, argv[1]); !ran) {
    spdlog::critical("{}", ran.error().text());
    return 1;
  }
  return 0;
}
