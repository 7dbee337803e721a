// The run sequence: logger, command line, configuration, mode check, runtime,
// offer intake and decoding, then the session stages.
#include "run_sequence.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "build_info.hpp"
#include "config_loading.hpp"
#include "forwarding/core_pinning.hpp"
#include "logging.hpp"
#include "signaling/offer_intake.hpp"
#include "signaling/session_description_text.hpp"
#include "signaling/session_id.hpp"

namespace grenlow {
namespace {

constexpr std::string_view kLicenceNotice =
    "Copyright (c) 2026 the grenlow developers.\n"
    "Licensed under the MIT License (see LICENSE). This program comes with ABSOLUTELY NO WARRANTY.\n";

void print_usage() {
  std::cout << "Check utility name: src\\bin\\grenlow\n"
            << "Expecting exactly one argument, the TOML file with connection parameters.\n"
            << "grenlow " << kBuildVersion << "\n"
            << "revision " << kBuildRevision << "\n"
            << "built with C++20, Boost.Asio, libnice, OpenSSL and usrsctp\n"
            << "MTU: " << kMtu << "\n"
            << kLicenceNotice << std::flush;
}

}  // namespace

int fatal(std::string_view text) {
  log_fatal(text);
  return kExitFatal;
}

int run(int argc, char** argv) {
  init_logging();
  // Before any other thread exists: they inherit the blocked stop signals.
  auto signals = StopSignals::start();
  if (!signals) {
    log().warn("SIGTERM and SIGINT end the process without closing: {}", signals.error().text());
  }

  log().info("Arguments received: {}", argc);
  if (argc != 2) {
    print_usage();
    return kExitUsage;
  }

  const std::string path = argv[1];
  if (!base::is_valid_utf8(path)) {
    return fatal("The configuration path is not valid Unicode text");
  }
  log().info("Reading from: {}", path);

  auto text = read_config_file(path);
  if (!text) {
    log().error("{}", text.error().text());
    return kExitUnreadableConfig;
  }
  auto config = load_config(*text);
  if (!config) {
    return fatal(config.error().text());
  }
  log().info("{}", describe_config(*config));
  log().info("Configuration: type: {}", config->Type);

  if (config->WebRTCMode != "Accept") {
    std::cout << "Unsupported WebRTC Mode: " << config->WebRTCMode << ". Probably the WRONG TOOL.\n" << std::flush;
    return kExitOk;
  }

  RunContext context;
  context.config = std::move(*config);
  if (auto named = name_session(context.config); !named) {
    return fatal(named.error().text());
  }
  if (signals) {
    context.signals = std::move(*signals);
  }
  auto runtime = Runtime::create({
      .thread_name = fmt::format("{}: main", kRuntimeName),
      .worker_count = 1,
      .on_thread_start = [cores = context.config.PinnedCores] { pin_current_thread_to(cores, 0); },
  });
  if (!runtime) {
    return fatal(runtime.error().text());
  }
  context.runtime = std::move(*runtime);

  auto offer_text = obtain_offer_text(context.config);
  if (!offer_text) {
    return fatal(offer_text.error().text());
  }
  auto offer = decode_session_description(*offer_text);
  if (!offer) {
    return fatal(offer.error().text());
  }
  return run_after_offer(context, std::move(*offer));
}

}  // namespace grenlow
