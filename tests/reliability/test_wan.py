"""The tunnel on paths as users have them: a long round trip with jitter and
random loss, an outage of many seconds, a bottleneck shared with TCP.

grenlow with its echo service in one namespace, grenlow-offer in the other,
joined by a delayed path (tests/interop/wan_path.py: a vde hub and
wirefilter in a middle namespace); loss and outages are nftables rules on
each end's interface, the bottleneck a tbf on grenlow's. Needs root, nft,
tc, vde_switch and wirefilter (Debian's vde2); iperf3 for the bottleneck.

make test runs the short cases (one delayed lossy path, one outage);
GRENLOW_WAN_FULL=1 (make test-loss) adds the outages of 5, 15 and 25 s and
the bottleneck. Every wait is bounded.
"""

import json
import os
import shutil
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rel_lab  # noqa: E402
import wan_path  # noqa: E402  (rel_lab puts tests/interop on the path)

FULL = os.environ.get("GRENLOW_WAN_FULL") == "1"
# grenlow's own silence limit must outlast the outages: the tunnel's
# inactivity rule would otherwise end the session, by design.
SILENCE_LIMIT = 60


def skip_reason():
    if not rel_lab.tunnel_lab.can_use_netns():
        return "needs root and ip netns"
    if not wan_path.have_delay_tools():
        return "needs vde_switch, wirefilter (Debian's vde2), nft and tc"
    return None


class WanCase(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)

    def tunnel(self, tag, subnet, delay_ms, jitter_ms, **config):
        t = rel_lab.Tunnel(tag, subnet, delay_ms=delay_ms, jitter_ms=jitter_ms)
        self.addCleanup(t.close)
        rel_lab.connect(t, timeout=40, **config)
        return t


class DelayedLossyPath(WanCase):
    def test_55_ms_5_percent(self):
        """A 55 ms round trip (± 3 ms each way), 5 % loss each way, 200
        round trips a second of 500 bytes for 10 s: the round trips that come
        back are what the path carries (0.95 each way) less 0.03, and they are
        not held in a queue (p50 within 20 ms of the path's round trip). Both
        directions are our stack's. Before, 0.80-0.83 came back."""
        t = self.tunnel("wl", "84.1", 27, 3)
        t.path.set_loss(5)
        trips = rel_lab.RoundTrips(t, size=500)
        trips.run(2000, 200, drain=2)
        share = trips.delivered()
        p50 = trips.percentile(0.5)
        to_service = t.echo.count() / len(trips.sent)
        print(f"55 ms, 5 %: round trips {share:.3f} (path 0.903), to the service {to_service:.3f} (path 0.95), "
              f"p50 {p50:.1f} ms, p99 {trips.percentile(0.99):.1f} ms", file=sys.stderr, flush=True)
        self.assertEqual(trips.wrong, 0)
        self.assertGreaterEqual(to_service, 0.95 - 0.03)
        self.assertGreaterEqual(share, 0.95 * 0.95 - 0.03)
        self.assertLess(p50, 55 + 6 + 20)


class Outage(WanCase):
    def outage_case(self, seconds, subnet):
        """Traffic both ways at 100 datagrams a second on a 50 ms round trip;
        the path drops everything for `seconds`, then comes back. The session
        survives, and grenlow's direction (service -> grenlow -> grenlow-offer)
        carries datagrams again within a second of the path's return: its
        retransmission timer's back-off, which sends the first packet, stops
        at 800 ms. Returns that time."""
        t = self.tunnel(f"o{seconds}", subnet, 25, 2, TimeoutCountMax=SILENCE_LIMIT)
        client = t.client
        # One datagram from the client first, so the service knows grenlow's
        # socket; from then on the service sends on its own.
        self.assertIsNotNone(t.roundtrip(b"hello"))
        client.settimeout(0.005)
        start = time.monotonic()
        down_at, up_at = start + 2, start + 2 + seconds
        end = up_at + 4
        sent = 0
        next_send = start
        is_down = False
        arrivals = []
        while time.monotonic() < end:
            now = time.monotonic()
            if not is_down and down_at <= now < up_at:
                t.path.set_down(True)
                is_down = True
                up_at = time.monotonic() + seconds
                end = up_at + 4
            elif is_down and now >= up_at:
                t.path.set_down(False)
                is_down = False
                up_at = time.monotonic()
                sent_at_return = sent
            if now >= next_send:
                # On time, never catching up: what was not sent is not owed.
                next_send = max(next_send + 0.01, now)
                t.echo.send_to_tool(b"from the service %d" % sent)
                try:
                    client.send(b"to the service %d" % sent)
                except OSError:
                    pass
                sent += 1
            try:
                if client.recv(2000).startswith(b"from the service"):
                    arrivals.append(time.monotonic())
            except (socket.timeout, OSError):
                pass
        after = [a for a in arrivals if a > up_at]
        self.assertIsNone(t.grenlow.popen.poll(), "grenlow ended during the outage:\n" + t.grenlow.log_text()[-3000:])
        self.assertIsNone(t.offerer.popen.poll(), "grenlow-offer ended:\n" + t.offerer.log_text()[-3000:])
        self.assertTrue(after, "nothing came through after the path returned")
        resumed = after[0] - up_at
        print(f"outage of {seconds} s: grenlow's direction resumed {resumed:.2f} s after the path returned, "
              f"{len(after)} datagrams in the following 4 s", file=sys.stderr, flush=True)
        # A second, plus the timer thread's coarse tick while nothing moves
        # (200 ms) and one way of the path.
        self.assertLess(resumed, 1.25)
        self.assertGreater(len(after), 300)
        return resumed

    def test_outage_12_s(self):
        """12 s: an outage that used to end the association (seven expiries
        of a timer backing off to 10 s took 12.75 s)."""
        self.outage_case(12, "84.2")

    @unittest.skipUnless(FULL, "GRENLOW_WAN_FULL=1 (make test-loss)")
    def test_outages_5_15_25_s(self):
        for seconds, subnet in ((5, "84.3"), (15, "84.4"), (25, "84.5")):
            with self.subTest(seconds=seconds):
                self.outage_case(seconds, subnet)


class SharedBottleneck(WanCase):
    @unittest.skipUnless(FULL and shutil.which("iperf3"), "GRENLOW_WAN_FULL=1 and iperf3")
    def test_tcp_keeps_its_share(self):
        """A 2 Mbit/s bottleneck (tbf, 100 ms of queue) on grenlow's side of
        a 20 ms path, shared for 30 s by one TCP flow and a tunnel offered
        4 Mbit/s of 1200-byte datagrams both ways: the TCP flow keeps at
        least a quarter of the bottleneck."""
        seconds = 30
        t = self.tunnel("wb", "84.6", 10, 1)
        t.path.set_rate(t.tool_ns, 2000, burst_bytes=8000, latency_ms=100)
        t.lab.spawn(t.remote_ns, ["iperf3", "-s", "-1", "-B", "10.84.6.2"], "iperf3 server")
        time.sleep(1)  # the server's listening socket
        client = t.lab.spawn(t.tool_ns, ["iperf3", "-c", "10.84.6.2", "-t", str(seconds), "-J"], "iperf3 client")
        trips = rel_lab.RoundTrips(t, size=1200)
        trips.run(416 * seconds, 416, drain=2)
        client.wait(seconds + 20)
        text = "\n".join(line for line in list(client.stdout_lines.queue) if line is not None)
        report = json.loads(text[text.index("{"):])
        tcp = report["end"]["sum_received"]["bits_per_second"] / 1e6
        tunnel = len(trips.rtts) * 1200 * 8 / seconds / 1e6
        print(f"2 Mbit/s shared: TCP {tcp:.2f} Mbit/s, the tunnel's echoes {tunnel:.2f} Mbit/s", file=sys.stderr,
              flush=True)
        self.assertGreaterEqual(tcp, 0.5)


if __name__ == "__main__":
    unittest.main()
