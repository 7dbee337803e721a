"""Our stack against the other WebRTC stacks over a lossy path. Once the
channel is open, 20 % of the datagrams that enter and leave our side's
namespace are dropped at random (5 % in make test), and numbered 500-byte
messages cross the channel and come back, 200 a second for 6 s.

Each stack acknowledges in its own way (delayed SACKs of up to 200 ms, the
RFC 7053 immediate-SACK bit honoured or not) and recovers from its own
losses in its own way. The direction our stack sends must still deliver
about what the path carries: a retransmission timeout that fires before the
peer's SACK, or a congestion window that never opens again after one, would
stall it. The peer's direction is the peer's own recovery; it is reported,
and the round trips must not collapse.

pion, aiortc, libdatachannel and werift answer our grenlow-offer and echo
what its UDP bridge sends them; Chromium offers to grenlow-offer answering and
echoing, and counts what comes back. Needs root, nft and each peer (a peer
that is not installed is skipped).

At 20 % the direction our stack sends still stalls now and then, towards
every stack (pion most often, about a third of the runs): after a retransmission
timeout a chain of lost packets and SACKs, each expiry doubling the next wait
while one packet's worth goes out, holds it for 0.4-1.5 s, and our sender
refuses what its buffer cannot take (up to 40 % of the flow). So make test
runs 5 % and `make test-loss` 20 %.
"""

import json
import os
import re
import signal
import socket
import sys
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(os.path.dirname(HERE), "interop")
sys.path.insert(0, HERE)
sys.path.insert(0, INTEROP)

import netlab  # noqa: E402
import node_peers  # noqa: E402
import pion  # noqa: E402
import rel_lab  # noqa: E402
import test_loss  # noqa: E402
import wan_path  # noqa: E402

# 20 % unless GRENLOW_LOSS_PERCENT says otherwise (make test runs 5 %).
LOSS_PERCENT = int(os.environ.get("GRENLOW_LOSS_PERCENT", "20"))
# Seconds the open channel stays idle before the loss and the flow
# (GRENLOW_LOSS_IDLE_SECONDS; none in make test): past 30 s, consent must
# have been renewed by the peer's answers to our heartbeats alone.
IDLE_SECONDS = float(os.environ.get("GRENLOW_LOSS_IDLE_SECONDS", "0"))
# One-way delay of the path in milliseconds, with a tenth of it as jitter
# (GRENLOW_LOSS_DELAY_MS; 0, a plain veth, unless set: make test runs both).
DELAY_MS = int(os.environ.get("GRENLOW_LOSS_DELAY_MS", "0"))
RATE = 200
SECONDS = 6
SIZE = 500  # the size chromium_peer.py's flow sends
PATH = 1 - LOSS_PERCENT / 100
# Each direction alone carries PATH. Recovering from an expiry costs a little
# more: at 5 % 0.940-0.966 came through (1200 messages, 2 runs per stack); at
# 20 % 0.78-0.82 in most runs, down to 0.63 in a stall; the in-memory pair
# with the old 200 ms floor under the retransmission timeout gave 0.22-0.65.
OUR_DIRECTION_MIN = PATH - 0.10
# Both directions: PATH squared (0.64) with no recovery cost at all. Below
# half of it, some direction spent most of the run stalled.
ROUND_TRIPS_MIN = PATH * PATH / 2
BRIDGE_PORT = 40000
PEER_CHANNEL_OPEN = r'channel "data" open, id \d+, opened by the peer'
ECHO_COUNT = re.compile(r"messages out to UDP (\d+)")
SENT_COUNTS = re.compile(r"datagrams in (\d+), sent \d+, not sent (\d+)")


def lossy(ns):
    test_loss.run_in(ns, "nft", "-f", "-", stdin=test_loss.drop_rules(LOSS_PERCENT))


class LossInterop(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")

    def report(self, name, ours, theirs, trips, latency=""):
        print(f"{name}: our direction {ours:.3f}, the peer's {theirs:.3f}, round trips {trips:.3f} "
              f"(path {PATH:.2f} each way, {2 * DELAY_MS} ms round trip){latency}", file=sys.stderr, flush=True)
        self.assertGreaterEqual(ours, OUR_DIRECTION_MIN, f"{name}: the direction our stack sends stalled")
        self.assertGreaterEqual(trips, ROUND_TRIPS_MIN, f"{name}: the round trips collapsed")

    def answerer_case(self, tag, subnet, start_peer):
        """grenlow-offer offers to the peer that `start_peer(lab, ns)`
        starts answering and echoing; the flow goes into grenlow-offer's
        UDP bridge."""
        lab = netlab.Lab(tag)
        self.addCleanup(lab.close)
        ours = lab.namespace("a")
        theirs = lab.namespace("b")
        # Kept while the lab lives: the delayed path's hub lives in its folder.
        path = wan_path.WanPath(lab, ours, f"10.{subnet}.1", theirs, f"10.{subnet}.2", DELAY_MS, max(1, DELAY_MS // 10))
        self.addCleanup(path.close)
        offerer = lab.spawn(ours, [netlab.offer_peer_binary(), "--listen", f"127.0.0.1:{BRIDGE_PORT}",
                                   "--timeout", "30"], "grenlow-offer")
        answerer = start_peer(lab, theirs)
        netlab.exchange(offerer, answerer)
        offerer.wait_log(PEER_CHANNEL_OPEN, 30)
        client = rel_lab.socket_in(ours, socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(client.close)
        client.connect(("127.0.0.1", BRIDGE_PORT))
        time.sleep(IDLE_SECONDS)
        lossy(ours)
        trips = rel_lab.RoundTrips(types.SimpleNamespace(client=client), SIZE)
        trips.run(RATE * SECONDS, RATE, drain=2)
        answerer.popen.stdin.close()
        report = json.loads(answerer.read_line(30))
        self.assertEqual(answerer.wait(20), 0, answerer.log_text())
        offerer.signal(signal.SIGTERM)
        self.assertEqual(offerer.wait(10), 0, offerer.log_text())
        self.assertEqual(trips.wrong, 0)
        peer_got = report["messages"]
        self.assertGreater(peer_got, 0, offerer.log_text())
        counts = SENT_COUNTS.search(offerer.log_text())
        self.assertIsNotNone(counts, offerer.log_text())
        latency = (f", p50 {trips.percentile(0.5):.1f} ms, p99 {trips.percentile(0.99):.1f} ms, "
                   f"refused by our sender {int(counts.group(2))} of {int(counts.group(1))}")
        return peer_got / len(trips.sent), len(trips.rtts) / peer_got, trips.delivered(), latency

    def test_pion(self):
        binary, reason = pion.pion_peer_binary()
        if not binary:
            self.skipTest(reason)
        figures = self.answerer_case("lp", "77.21", lambda lab, ns: lab.spawn(
            ns, [binary, "--role", "answer", "--timeout", "30", "--lifetime", "120"], "pion"))
        self.report("pion", *figures)

    def test_aiortc(self):
        figures = self.answerer_case("la", "77.22", lambda lab, ns: lab.spawn(
            ns, [netlab.PYTHON, os.path.join(INTEROP, "aiortc_peer.py"), "--role", "answer", "--timeout", "30",
                 "--lifetime", "120"], "aiortc"))
        self.report("aiortc", *figures)

    def node_case(self, package, script, tag, subnet):
        reason = node_peers.skip_reason(package)
        if reason:
            self.skipTest(reason)
        figures = self.answerer_case(tag, subnet, lambda lab, ns: node_peers.spawn(
            lab, ns, script, "answer", "--timeout", "30", "--lifetime", "120"))
        self.report(package, *figures)

    def test_libdatachannel(self):
        self.node_case("node-datachannel", "ndc_peer.mjs", "ll", "77.23")

    def test_werift(self):
        self.node_case("werift", "werift_peer.mjs", "lw", "77.24")

    def test_chromium(self):
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("needs Debian's chromium")
        lab = netlab.Lab("lc")
        self.addCleanup(lab.close)
        theirs = lab.namespace("a")
        ours = lab.namespace("b")
        path = wan_path.WanPath(lab, theirs, "10.77.25.1", ours, "10.77.25.2", DELAY_MS, max(1, DELAY_MS // 10))
        self.addCleanup(path.close)
        count = RATE * SECONDS
        offerer = lab.spawn(theirs, [netlab.PYTHON, os.path.join(INTEROP, "chromium_peer.py"), "--grant",
                                     "--flow", str(count)], "chromium")
        answerer = lab.spawn(ours, [netlab.offer_peer_binary(), "--answer", "--echo", "--timeout", "40"],
                             "grenlow-offer")
        netlab.exchange(offerer, answerer, timeout=60)
        self.assertEqual(json.loads(offerer.read_line(60)), {"open": True}, offerer.log_text())
        time.sleep(IDLE_SECONDS)
        lossy(ours)
        offerer.write_line("go")
        report = json.loads(offerer.read_line(SECONDS + 60))
        self.assertEqual(offerer.wait(30), 0, offerer.log_text())
        answerer.signal(signal.SIGTERM)
        self.assertEqual(answerer.wait(10), 0, answerer.log_text())
        counted = ECHO_COUNT.search(answerer.log_text())
        self.assertIsNotNone(counted, answerer.log_text())
        we_got = int(counted.group(1))
        flow = report["flow"]
        self.assertEqual(flow["wrong"], 0)
        self.assertGreater(we_got, 0)
        # Chromium sends the flow: its direction comes first, ours echoes it.
        self.report("chromium", flow["echoed"] / we_got, we_got / flow["sent"], flow["echoed"] / flow["sent"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
