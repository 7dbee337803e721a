"""pion v3 (Go, from Debian's sources) against grenlow and our stack: pion
offers to the real grenlow with a UDP echo service behind it, and our
grenlow-offer offers to pion answering. Each peer runs in its own network
namespace."""

import json
import os
import re
import signal
import sys
import unittest

import netlab
import pion

sys.path.insert(0, os.path.join(netlab.REPO, "tests", "e2e"))
import tunnel_lab  # noqa: E402

EXPECTED_CHANNEL = {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                    "maxPacketLifeTime": None, "negotiated": False}
ACKNOWLEDGED = r'channel "data" acknowledged by the peer'
EXIT_WAIT = 30


def setup_role(sdp):
    match = re.search(r"^a=setup:(\w+)\r?$", sdp, re.MULTILINE)
    assert match, sdp
    return match.group(1)


class Pion(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")
        self.pion, reason = pion.pion_peer_binary()
        if not self.pion:
            self.skipTest(reason)

    def assert_our_channel(self, channels, we_are_client):
        """Exactly our channel, with its properties, and a stream id of the
        parity RFC 8832 gives our DTLS role: even for the client."""
        self.assertEqual(len(channels), 1, channels)
        seen = {key: channels[0][key] for key in EXPECTED_CHANNEL}
        self.assertEqual(seen, EXPECTED_CHANNEL)
        self.assertEqual(channels[0]["id"] % 2, 0 if we_are_client else 1, channels)

    def test_pion_offers_to_grenlow(self):
        if not os.environ.get("GRENLOW_BIN"):
            self.skipTest("set GRENLOW_BIN to the grenlow binary")
        t = tunnel_lab.Tunnel("pg", "78.9")
        self.addCleanup(t.close)
        t.start_echo()
        t.start_grenlow()
        t.offerer = t.lab.spawn(t.remote_ns, [self.pion, "--role", "offer", "--timeout", "30"], "pion")
        offer, answer = (tunnel_lab.decode_description(text)[1] for text in t.signal())
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        self.assertEqual(setup_role(offer), "actpass")

        report = json.loads(t.offerer.read_line(120))
        self.assert_our_channel(report["remote_channels"], setup_role(answer) == "active")
        # grenlow's answer tells its limit (RFC 8841); this pion reads none and
        # sends a 65,508-byte message anyway: grenlow drops and counts it, and
        # the session carries on.
        self.assertIn("a=max-message-size:2040\r\n", answer)
        self.assertTrue(report["oversize_sent"], t.offerer.log_text())
        self.assertEqual(report["echoed"], {"binary": True, "empty_binary": True, "mtu_binary": True,
                                            "max_binary": True, "after_oversize": True}, t.grenlow.log_text())
        t.grenlow.wait_log(r"Dropped 1 message\(s\) from the peer longer than 2040 bytes \(the last: 65508 bytes\)", 5)
        self.assertIn("connected", report["states"])
        t.grenlow.wait_log(ACKNOWLEDGED, 5)
        self.assertEqual(t.offerer.wait(20), 0, t.offerer.log_text())
        # pion closed its peer connection: the run ends, as a close, not a
        # failure (pion ends with DTLS close_notify).
        self.assertEqual(t.grenlow.wait(EXIT_WAIT), 0, t.grenlow.log_text())
        t.grenlow.wait_log(r"\[Connection\] State changed: closed", 5)
        self.assertFalse(t.grenlow.has_log(r"State changed: failed"), t.grenlow.log_text())

    def test_our_offerer_to_pion(self):
        lab = netlab.Lab("pa")
        self.addCleanup(lab.close)
        a = lab.namespace("a")
        b = lab.namespace("b")
        lab.link(a, "10.77.9.1", b, "10.77.9.2")
        offerer = lab.spawn(a, [netlab.offer_peer_binary(), "--listen", "127.0.0.1:40000", "--timeout", "30"],
                            "offerer")
        answerer = lab.spawn(b, [self.pion, "--role", "answer", "--timeout", "30", "--lifetime", "120"],
                             "pion-answer")
        offer, answer = netlab.exchange(offerer, answerer)
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 30)
        sizes = [0, 1, 1200, 2040]
        echoed = netlab.probe_udp(lab, a, 40000, sizes)
        self.assertEqual(echoed, {size: True for size in sizes}, offerer.log_text())
        offerer.wait_log(ACKNOWLEDGED, 5)
        answerer.popen.stdin.close()
        report = json.loads(answerer.read_line(30))
        self.assertEqual(answerer.wait(10), 0, answerer.log_text())
        self.assertEqual(setup_role(offer), "actpass")
        self.assert_our_channel(report["remote_channels"], setup_role(answer) == "passive")
        self.assertGreaterEqual(report["messages"], len(sizes))
        self.assertIn("connected", report["states"])
        offerer.signal(signal.SIGTERM)
        self.assertEqual(offerer.wait(10), 0, offerer.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
