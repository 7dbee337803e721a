// The metrics' text: the exposition format, escaped labels, the histogram.
#include "metrics.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, TheTextFormat) {
  RelayMetrics m;
  m.pending = 1;
  m.answerers = 3;
  m.offerers = 2;
  m.answerers_waiting = {{"/game", 2}, {"/odd\"path\\", 1}};
  m.paired(30ms);
  m.paired(700ms);
  m.paired(60s);
  m.refused("too many connections");
  m.refused("too many connections");
  const std::string text = render_metrics(m);
  for (const char* line : {
           "grenlow_relay_connections{kind=\"pending\"} 1\n",
           "grenlow_relay_connections{kind=\"answerer\"} 3\n",
           "grenlow_relay_connections{kind=\"offerer\"} 2\n",
           "grenlow_relay_pairings_total 3\n",
           "grenlow_relay_refusals_total{reason=\"too many connections\"} 2\n",
           "grenlow_relay_handshake_seconds_bucket{le=\"0.05\"} 1\n",
           "grenlow_relay_handshake_seconds_bucket{le=\"0.5\"} 1\n",
           "grenlow_relay_handshake_seconds_bucket{le=\"1\"} 2\n",
           "grenlow_relay_handshake_seconds_bucket{le=\"10\"} 2\n",
           "grenlow_relay_handshake_seconds_bucket{le=\"+Inf\"} 3\n",
           "grenlow_relay_handshake_seconds_count 3\n",
           "grenlow_relay_answerers_waiting{path=\"/game\"} 2\n",
           "grenlow_relay_answerers_waiting{path=\"/odd\\\"path\\\\\"} 1\n",
           "# TYPE grenlow_relay_handshake_seconds histogram\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace relay
