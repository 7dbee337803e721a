// The Prometheus text exposition of RelayMetrics.
#include "metrics.hpp"

#include <fmt/format.h>

namespace relay {

namespace {

// A label value: backslash, double quote and line feed escaped.
[[nodiscard]] std::string label(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void RelayMetrics::paired(std::chrono::steady_clock::duration took) {
  ++pairings;
  const double seconds = std::chrono::duration<double>(took).count();
  handshake_seconds += seconds;
  for (std::size_t i = 0; i < kHandshakeBuckets.size(); ++i) {
    if (seconds <= kHandshakeBuckets[i]) {
      ++handshake_buckets[i];
      return;
    }
  }
}

void RelayMetrics::refused(std::string_view reason) {
  auto it = refusals.find(reason);
  if (it == refusals.end()) it = refusals.emplace(std::string(reason), 0).first;
  ++it->second;
}

std::string render_metrics(const RelayMetrics& m) {
  std::string out;
  out += "# HELP grenlow_relay_connections Open connections by kind.\n# TYPE grenlow_relay_connections gauge\n";
  for (const auto& [kind, count] : {std::pair{"pending", m.pending}, std::pair{"answerer", m.answerers},
                                    std::pair{"offerer", m.offerers}, std::pair{"refusing", m.refusing}}) {
    out += fmt::format("grenlow_relay_connections{{kind=\"{}\"}} {}\n", kind, count);
  }
  out += "# HELP grenlow_relay_pairings_total Answers delivered to their offerers.\n";
  out += "# TYPE grenlow_relay_pairings_total counter\n";
  out += fmt::format("grenlow_relay_pairings_total {}\n", m.pairings);
  out += "# HELP grenlow_relay_refusals_total Refusals by reason.\n# TYPE grenlow_relay_refusals_total counter\n";
  for (const auto& [reason, count] : m.refusals) {
    out += fmt::format("grenlow_relay_refusals_total{{reason=\"{}\"}} {}\n", label(reason), count);
  }
  out += "# HELP grenlow_relay_handshake_seconds From an offer's handover to its answer.\n";
  out += "# TYPE grenlow_relay_handshake_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kHandshakeBuckets.size(); ++i) {
    cumulative += m.handshake_buckets[i];
    out += fmt::format("grenlow_relay_handshake_seconds_bucket{{le=\"{}\"}} {}\n", kHandshakeBuckets[i], cumulative);
  }
  out += fmt::format("grenlow_relay_handshake_seconds_bucket{{le=\"+Inf\"}} {}\n", m.pairings);
  out += fmt::format("grenlow_relay_handshake_seconds_sum {}\n", m.handshake_seconds);
  out += fmt::format("grenlow_relay_handshake_seconds_count {}\n", m.pairings);
  out += "# HELP grenlow_relay_answerers_waiting Answerer connections waiting for an offer, by path.\n";
  out += "# TYPE grenlow_relay_answerers_waiting gauge\n";
  for (const auto& [path, count] : m.answerers_waiting) {
    out += fmt::format("grenlow_relay_answerers_waiting{{path=\"{}\"}} {}\n", label(path), count);
  }
  return out;
}

}  // namespace relay
