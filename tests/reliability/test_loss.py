"""The tunnel over a lossy or narrow path: nftables drops datagrams at random
on grenlow's veth (each direction on its own draw), or tc's token bucket
limits the rate of both ends. The connection must come up through the loss
(ICE, DTLS and SCTP retransmit), datagrams must cross at the rate the path
lets through, round trips must not queue without bound, and the run must
end the ordinary way.

Each case prints its figures on a LOSS-FIGURES line (for the README)."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel_lab  # noqa: E402

# Round trips: SECONDS s of DATAGRAM-byte datagrams, RATE a second (0.8
# Mbit/s each way: a voice or game flow is lighter, a bulk one heavier).
DATAGRAM = 500
RATE = 200
SECONDS = 6
# A round trip crosses the lossy link twice, so (1 - loss)^2 of the
# datagrams come back. With 1200 datagrams the binomial standard deviation
# of that share is at most 0.0145; messages that share an SCTP packet (when
# the window is full) are lost together, which at most doubles the variance
# (0.02). The tolerance is four of those.
DELIVERED_TOLERANCE = 0.08
# The stack admits a message only while its send buffer is within the
# congestion window plus 50 ms of queue (at least 32 KiB: 0.33 s at this
# rate) and the oldest message waiting there is younger than a round trip
# plus 50 ms, so each direction holds well under a second. A queue that grew
# without bound would, over these runs, hold several seconds.
P99_BOUND_MS = 1500
# The narrow path: 2 Mbit/s each way, offered 1.8 times that. On the wire a
# datagram gains 28 bytes of SCTP, 37 of DTLS, 28 of UDP/IP and 14 of
# Ethernet (which tc counts).
LIMIT_BITS = 2_000_000
LIMIT_DATAGRAM = 1000
LIMIT_RATE = 400
WIRE_OVERHEAD = 28 + 37 + 28 + 14
# Share of the limit the round trips must use. The bucket's queue (50 ms)
# is far larger than the path's bandwidth-delay product, so congestion
# control keeps it busy; measured 0.76-0.96, the low end while other
# namespace tests loaded both cores (the sender here is Python at 400/s).
LIMIT_USE_MIN = 0.7
# Without STUN on the path: longer than the lifetime of consent (30 s) and
# three times the 10 s after which libnice's own consent checks gave up.
NO_STUN_SECONDS = 35
NO_STUN_RATE = 50


def drop_rules(percent):
    """An nftables table that drops `percent` % of the datagrams that enter or
    leave through eth0, each drawn on its own."""
    rule = f"numgen random mod 100 < {percent} drop"
    return ("table inet loss {\n"
            f"  chain in {{ type filter hook input priority 0; iifname \"eth0\" {rule}; }}\n"
            f"  chain out {{ type filter hook output priority 0; oifname \"eth0\" {rule}; }}\n"
            "}\n")


def run_in(ns, *args, stdin=None):
    done = subprocess.run(["ip", "netns", "exec", ns, *args], input=stdin, capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: {done.stderr}")
    return done.stdout


class LossyPath(unittest.TestCase):
    def setUp(self):
        if not rel_lab.tunnel_lab.can_use_netns():
            self.skipTest("needs root and ip netns (network namespaces)")
        missing = [f"{tool} (Debian package {package})" for tool, package in (("nft", "nftables"), ("tc", "iproute2"))
                   if not shutil.which(tool)]
        if missing:
            self.skipTest(f"needs {' and '.join(missing)}")

    def tunnel(self, tag):
        t = rel_lab.Tunnel(tag, "81.7")
        self.addCleanup(t.close)
        return t

    def measure(self, name, t, rate, size):
        """Connects through the impaired path, runs the round trips and
        returns them with their figures."""
        started = time.monotonic()
        rel_lab.connect(t, timeout=60, TimeoutCountMax=2)
        setup = time.monotonic() - started
        trips = rel_lab.RoundTrips(t, size)
        trips.run(int(rate * SECONDS), rate)
        self.assertEqual(trips.refused, 0, f"the run ended during the round trips\n{t.grenlow.log_text()}")
        self.assertEqual(trips.wrong, 0, "every echo is one of the datagrams sent, whole")
        self.assertTrue(trips.rtts, "no datagram came back")
        figures = {"case": name, "setup_s": round(setup, 2), "sent": len(trips.sent),
                   "echo_service_got": t.echo.count(), "delivered": round(trips.delivered(), 3),
                   "p50_ms": round(trips.percentile(0.5), 1), "p99_ms": round(trips.percentile(0.99), 1),
                   "max_ms": round(max(trips.rtts.values()), 1),
                   "echo_rate": round(trips.arrival_rate(), 1)}
        print("LOSS-FIGURES " + json.dumps(figures), file=sys.stderr, flush=True)
        self.assertLessEqual(trips.percentile(0.99), P99_BOUND_MS, figures)
        return trips, figures

    def assert_ordinary_end(self, t):
        """Silence ends the run after TimeoutCountMax + 1 seconds: status 0,
        the inactivity record last among the forwarding's, no error."""
        status = t.grenlow.wait(30)
        time.sleep(0.2)  # let the readers drain
        records = t.records()
        self.assertEqual(status, 0, t.grenlow.log_text())
        self.assertIn("INFO Quitting due to inactivity... (No data channel message has been received.)",
                      records, t.grenlow.log_text())
        self.assertIn("INFO [asio initial] + [WRTC -> UDP SQ] Closing!", records)
        self.assertEqual(rel_lab.log_records(t, ("ERROR",)), [], t.grenlow.log_text())
        self.assertEqual(rel_lab.sanitizer_reports(t), [])

    def check_random_loss(self, percent):
        t = self.tunnel(f"l{percent}")
        run_in(t.tool_ns, "nft", "-f", "-", stdin=drop_rules(percent))
        trips, figures = self.measure(f"{percent} % loss", t, RATE, DATAGRAM)
        expected = (1 - percent / 100) ** 2
        self.assertAlmostEqual(trips.delivered(), expected, delta=DELIVERED_TOLERANCE,
                               msg=f"expected {expected:.3f}: {figures}")
        self.assert_ordinary_end(t)

    def test_rate_limit_2_mbit(self):
        t = self.tunnel("rl")
        for ns in (t.tool_ns, t.remote_ns):
            run_in(ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", str(LIMIT_BITS), "burst", "16kb",
                   "latency", "50ms")
        trips, figures = self.measure("2 Mbit/s", t, LIMIT_RATE, LIMIT_DATAGRAM)
        # Both directions carry each echoed datagram once; measured over the
        # time the echoes were arriving.
        used = trips.arrival_rate() * (LIMIT_DATAGRAM + WIRE_OVERHEAD) * 8 / LIMIT_BITS
        self.assertGreaterEqual(used, LIMIT_USE_MIN, figures)
        self.assertLessEqual(used, 1.02, f"more than the limit crossed: {figures}")
        self.assert_ordinary_end(t)


    def test_no_stun_once_connected(self):
        """Consent rests on what the peer authenticates, not on STUN alone: with
        every STUN message dropped once the channel is open (consent checks,
        their answers, keepalives), the tunnel carries its round trips for
        longer than consent would last without them and ends the ordinary way."""
        t = self.tunnel("ns")
        rel_lab.connect(t, timeout=60, TimeoutCountMax=2)
        # The STUN magic cookie, bytes 4-7 of the UDP payload (bit 96 of the
        # transport header); DTLS records carry their epoch there.
        rule = "meta l4proto udp @th,96,32 0x2112a442 counter drop"
        run_in(t.tool_ns, "nft", "-f", "-", stdin=(
            "table inet nostun {\n"
            f"  chain in {{ type filter hook input priority 0; iifname \"eth0\" {rule}; }}\n"
            f"  chain out {{ type filter hook output priority 0; oifname \"eth0\" {rule}; }}\n"
            "}\n"))
        trips = rel_lab.RoundTrips(t, DATAGRAM)
        trips.run(NO_STUN_SECONDS * NO_STUN_RATE, NO_STUN_RATE)
        counters = re.findall(r"counter packets (\d+)", run_in(t.tool_ns, "nft", "list", "table", "inet", "nostun"))
        dropped = sum(int(n) for n in counters)
        print(f"no STUN: delivered {trips.delivered():.3f}, refused {trips.refused}, STUN dropped {dropped}",
              file=sys.stderr, flush=True)
        self.assertEqual(trips.refused, 0, f"the run ended during the round trips\n{t.grenlow.log_text()}")
        self.assertGreaterEqual(trips.delivered(), 0.99, t.grenlow.log_text())
        self.assertNotIn("disconnected", t.grenlow.log_text())
        self.assert_ordinary_end(t)
        # The peers' checks and keepalives were there to drop.
        self.assertGreater(dropped, 0)


for _percent in (5, 20, 50):
    setattr(LossyPath, f"test_random_loss_{_percent}_percent",
            lambda self, percent=_percent: self.check_random_loss(percent))


if __name__ == "__main__":
    unittest.main(verbosity=2)
