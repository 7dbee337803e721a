"""The tunnel driven well past its rate, then at a rate it carries: after
the overload both directions must carry traffic again (a direction that
stops sending after an overload loses every later datagram silently).

grenlow runs in one network namespace with a counting echo service, our
grenlow-offer in another; the overload comes from both ends at once (into
grenlow-offer's bridge and from the service into grenlow's socket)."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_lab  # noqa: E402
from tunnel_lab import Tunnel  # noqa: E402

OVERLOAD_RATE = 20000  # datagrams per second from each end, far past what the tunnel carries
OVERLOAD_SECONDS = 3.0
SIZE = 1200
CALM_RATE = 100
CALM_SECONDS = 3.0
CALM_SHARE = 0.8  # of the calm round trips that must come back


def paced_send(sock, payload, rate, seconds, address=None):
    """Sends at `rate` per second for `seconds`; a full socket buffer drops."""
    sent = 0
    start = time.monotonic()
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            return sent
        due = int((now - start) * rate) + 1
        while sent < due:
            try:
                if address is None:
                    sock.send(payload)
                else:
                    sock.sendto(payload, address)
            except (BlockingIOError, ConnectionRefusedError):
                pass
            sent += 1
        time.sleep(0.001)


class Overload(unittest.TestCase):
    def setUp(self):
        if not tunnel_lab.can_use_netns():
            self.skipTest("needs root and ip netns (network namespaces)")

    def calm_round_trips(self, t):
        """CALM_RATE round trips a second for CALM_SECONDS; the share that
        came back (each has its own number)."""
        sent = set()
        back = set()
        t.client.settimeout(0.005)
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < CALM_SECONDS + 1.0:
            if time.monotonic() - start < CALM_SECONDS and n < (time.monotonic() - start) * CALM_RATE:
                payload = b"rt%06d" % n + b"." * 100
                t.client.send(payload)
                sent.add(payload)
                n += 1
            try:
                data = t.client.recv(70000)
                if data in sent:
                    back.add(data)
            except (socket.timeout, ConnectionRefusedError):
                pass
        return len(back) / max(len(sent), 1)

    def test_both_directions_carry_traffic_after_an_overload(self):
        t = Tunnel("ov", "78.9")
        self.addCleanup(t.close)
        # Echoes only the round trips (b"rt..."); the overload is counted, not kept.
        t.echo = tunnel_lab.EchoService(t.tool_ns, echo=lambda data: data.startswith(b"rt"), keep=False)
        t.start_grenlow(TimeoutCountMax=20)
        t.start_offer_peer()
        t.signal()
        t.wait_open()
        self.assertTrue(t.roundtrip(b"rt-first"), "no round trip before the overload")
        self.assertGreater(self.calm_round_trips(t), CALM_SHARE, "the tunnel does not carry the calm rate at all")

        # Both directions at once, far past the tunnel's rate.
        payload = b"x" * SIZE
        before_overload = t.echo.count()
        service_side = threading.Thread(
            target=paced_send, args=(t.echo.sock, payload, OVERLOAD_RATE, OVERLOAD_SECONDS, t.echo.peer))
        service_side.start()
        sent_by_peer = paced_send(t.client, payload, OVERLOAD_RATE, OVERLOAD_SECONDS)
        service_side.join(OVERLOAD_SECONDS + 5)
        self.assertGreater(sent_by_peer, OVERLOAD_RATE * OVERLOAD_SECONDS / 2)
        time.sleep(1.0)  # let the queues drain (datagrams still in flight are lost)
        t.client.settimeout(0.2)
        try:
            while True:
                t.client.recv(70000)
        except (socket.timeout, ConnectionRefusedError):
            pass
        self.assertGreater(t.echo.count(), before_overload, "nothing of the overload crossed towards the service")

        share = self.calm_round_trips(t)
        self.assertGreaterEqual(share, CALM_SHARE, f"after the overload only {share:.0%} of the round trips came back")
        # The direction towards the peer on its own: datagrams the service sends.
        t.client.settimeout(0.5)
        arrived = 0
        for i in range(20):
            t.echo.sock.sendto(b"svc%02d" % i, t.echo.peer)
            try:
                while t.client.recv(70000) != b"svc%02d" % i:
                    pass
                arrived += 1
            except (socket.timeout, ConnectionRefusedError):
                pass
        self.assertGreaterEqual(arrived, 16, "the direction towards the peer did not recover")
        self.assertIsNone(t.grenlow.popen.poll(), "grenlow ended during the test")
        for process in t.lab.processes:
            with process.lock:
                text = "\n".join(process.stderr)
            for marker in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
                self.assertNotIn(marker, text, f"{process.name}:\n{text[-4000:]}")


if __name__ == "__main__":
    unittest.main()
