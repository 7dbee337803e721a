// The relay's metrics in the Prometheus text format (version 0.0.4), served
// on the optional metrics address beside a health answer: connections by
// kind, pairings, refusals by reason, the time from an offer's handover to
// its answer, and the answerers waiting per path.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

// Upper bounds of the handshake time histogram, in seconds.
constexpr std::array<double, 8> kHandshakeBuckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct RelayMetrics {
  // Gauges, read when the metrics are asked for.
  std::size_t pending = 0;  // connections before their request is read
  std::size_t answerers = 0;
  std::size_t offerers = 0;
  std::size_t refusing = 0;
  std::vector<std::pair<std::string, std::size_t>> answerers_waiting;  // by path

  // Counters since the start.
  std::uint64_t pairings = 0;
  std::map<std::string, std::uint64_t, std::less<>> refusals;               // by reason (the relay's fixed texts)
  std::array<std::uint64_t, kHandshakeBuckets.size()> handshake_buckets{};  // not cumulative
  double handshake_seconds = 0;

  void paired(std::chrono::steady_clock::duration took);
  void refused(std::string_view reason);
};

[[nodiscard]] std::string render_metrics(const RelayMetrics& metrics);

}  // namespace relay
