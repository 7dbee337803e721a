// grenlow-offer's command line: the options, their checks and the --help text.
#include "options.hpp"

#include <charconv>
#include <optional>

#include <spdlog/common.h>

namespace grenlow_offer {
namespace {

constexpr std::string_view kUsage = R"(grenlow-offer: a WebRTC peer that bridges a local UDP port to a data channel.

Usage: grenlow-offer [options]

  --listen HOST:PORT   UDP address to bridge (default 127.0.0.1:0). Datagrams
                       received there are sent as binary messages; messages
                       from the peer go back to the sender of the last
                       datagram.
  --send-to HOST:PORT  send messages from the peer to this UDP address instead
                       of the sender of the last datagram
  --echo               no UDP bridge: send every message back on the channel
                       it came from, text as text (for interop tests)
  --answer             answer an offer read from standard input instead of
                       making one
  --ice-listen HOST:PORT[,HOST:PORT]
                       ICE listen addresses (default 0.0.0.0:0: every IPv4
                       interface, ephemeral port; [::]:0 is every IPv6 one,
                       0.0.0.0:0,[::]:0 both)
  --stun URL           a STUN server, e.g. stun:stun.example.org:3478
  --turn URL           a TURN server (turn:host[:port][?transport=udp|tcp],
                       turns:host[:port]); needs --username and --credential
  --username NAME      TURN user name
  --credential TEXT    TURN credential
  --timeout SECONDS    give up when not connected within this time (default 60)
  --log LEVEL          trace, debug, info (default), warn, error, off
  --relay URL          signal through a grenlow-relay path (ws:// or wss://,
                       ?token=... when the relay wants one) instead of the
                       console: the offer goes out sealed with the PSK, the
                       answer comes back on the same connection
  --psk-file FILE      the PSK for --relay: the file's first line (default:
                       the environment variable GRENLOW_PSK; never an option)
  --tolerance SECONDS  the envelope's clock tolerance (default 30)
  --per-flow           with --relay: one session per local client address,
                       each paired with its own grenlow; each client's
                       replies go back to it alone
  --max-flows N        at most N sessions at once with --per-flow (default
                       16); datagrams from further clients are dropped
  --flow-idle SECONDS  close a --per-flow session after this long without a
                       datagram either way (default 60)
  --help               this text

Signaling: the local description (offer, or answer with --answer) is written
to standard output as one line, base64 of {"type":"...","sdp":"..."}, once
ICE gathering is complete; the peer's description is read from standard input
as one line in the same form (plain JSON is accepted too).

Channels: grenlow-offer opens a channel "data" (unordered, maxRetransmits 0,
protocol "raw") and accepts the peer's channels. Outgoing datagrams use the
first open channel labelled "data" that the peer opened, else our own.

Exit status: 0 when stopped by SIGINT or SIGTERM or when the peer's data
channel ends (closed, or its association aborted or lost), 1 when the
connection reaches "failed" first or cannot be set up, 2 for a wrong command
line.
)";

constexpr long kMaxTimeoutSeconds = 86400;
constexpr std::size_t kMostFlows = 1024;

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

// The relay and per-flow options.
base::Status relay_option(Options& options, std::string_view arg, std::string_view value) {
  if (arg == "--relay") {
    options.relay = value;
  } else if (arg == "--psk-file") {
    options.psk_file = std::string(value);
  } else if (arg == "--tolerance") {
    const auto seconds = parse_seconds(value);
    if (!seconds) return base::fail("--tolerance needs a number of seconds from 1 to 86400");
    options.tolerance_seconds = static_cast<std::uint64_t>(seconds->count());
  } else if (arg == "--flow-idle") {
    const auto seconds = parse_seconds(value);
    if (!seconds) return base::fail("--flow-idle needs a number of seconds from 1 to 86400");
    options.flow_idle = *seconds;
  } else {
    std::size_t flows = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), flows);
    if (error != std::errc() || end != value.data() + value.size() || flows < 1 || flows > kMostFlows) {
      return base::fail("--max-flows needs a number from 1 to 1024");
    }
    options.max_flows = flows;
  }
  return {};
}

}  // namespace

std::string_view usage() noexcept {
  return kUsage;
}

base::Result<Options> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--answer") {
      options.answer = true;
      continue;
    }
    if (arg == "--echo") {
      options.echo = true;
      continue;
    }
    if (arg == "--per-flow") {
      options.per_flow = true;
      continue;
    }
    if (arg == "--relay" || arg == "--psk-file" || arg == "--tolerance" || arg == "--max-flows" ||
        arg == "--flow-idle") {
      if (i + 1 >= args.size()) return base::fail(std::string(arg) + " needs a value");
      if (auto set = relay_option(options, arg, args[++i]); !set) return tl::unexpected(set.error());
      continue;
    }
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    if (arg == "--listen") {
      text = &options.listen;
    } else if (arg == "--send-to") {
      text = &options.send_to;
    } else if (arg == "--ice-listen") {
      text = &options.ice_listen;
    } else if (arg == "--username") {
      text = &options.username;
    } else if (arg == "--credential") {
      text = &options.credential;
    } else if (arg == "--log") {
      text = &options.log_level;
    } else if (arg == "--stun") {
      list = &options.stun;
    } else if (arg == "--turn") {
      list = &options.turn;
    } else if (arg != "--timeout") {
      return base::fail("unknown option " + std::string(arg) + " (see --help)");
    }
    if (i + 1 >= args.size()) {
      return base::fail(std::string(arg) + " needs a value");
    }
    const std::string_view value = args[++i];
    if (text != nullptr) {
      *text = value;
    } else if (list != nullptr) {
      list->emplace_back(value);
    } else if (auto seconds = parse_seconds(value)) {
      options.timeout = *seconds;
    } else {
      return base::fail("--timeout needs a number of seconds from 1 to 86400");
    }
  }
  if (options.per_flow && options.relay.empty()) return base::fail("--per-flow needs --relay");
  if (!options.relay.empty() && (options.answer || options.echo)) {
    return base::fail("--relay makes the offer: not with --answer or --echo");
  }
  if (spdlog::level::from_str(options.log_level) == spdlog::level::off && options.log_level != "off") {
    return base::fail("--log needs one of trace, debug, info, warn, error, off");
  }
  return options;
}

}  // namespace grenlow_offer
