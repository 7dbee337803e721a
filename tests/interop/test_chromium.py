"""Headless Chromium (Debian's chromium, driven over the DevTools protocol)
offering to our answering peer, each in its own network namespace. Once with host
candidates (the page has camera and microphone permission), once without
any (Chromium in a namespace without a default route offers none): then
only Chromium's checks reach us and the pair is peer-reflexive."""

import json
import os
import signal
import unittest

import netlab

EXPECTED_CHANNEL = {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                    "maxPacketLifeTime": None, "negotiated": False}
ALL_ECHOED = {"binary": True, "text": True, "empty_binary": True, "empty_text": True, "large_binary": True}


class Chromium(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("needs Debian's chromium")

    def run_chromium(self, tag, grant):
        with netlab.Lab(tag) as lab:
            a = lab.namespace("a")
            b = lab.namespace("b")
            lab.link(a, "10.77.5.1", b, "10.77.5.2")
            args = [netlab.PYTHON, os.path.join(netlab.ROOT, "chromium_peer.py")] + (["--grant"] if grant else [])
            offerer = lab.spawn(a, args, "chromium")
            answerer = lab.spawn(b, [netlab.offer_peer_binary(), "--answer", "--echo", "--timeout", "40"], "answerer")
            offer, answer = netlab.exchange(offerer, answerer, timeout=60)
            self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
            self.assertIn("a=setup:active\r\n", answer)
            self.assertIn("a=sctp-port:5000\r\n", answer)
            report = json.loads(offerer.read_line(90))
            self.assertEqual(offerer.wait(30), 0, offerer.log_text())
            channels = report["remote_channels"]
            self.assertEqual(len(channels), 1, channels)
            self.assertEqual({key: channels[0][key] for key in EXPECTED_CHANNEL}, EXPECTED_CHANNEL)
            self.assertEqual(report["echoed"], ALL_ECHOED)
            self.assertIn("connected", report["states"])
            # We are the DTLS client (RFC 8832 §6): Chromium's channel is odd.
            self.assertEqual(report["local_channel_id"] % 2, 1)
            # Our own channel counts as acknowledged: it may go unordered.
            answerer.wait_log(r'channel "data" acknowledged by the peer', 10)
            answerer.signal(signal.SIGTERM)
            answerer.wait(10)
            return offer, report, answerer.log_text()

    def test_chromium_with_host_candidates(self):
        offer, report, log = self.run_chromium("ch", grant=True)
        self.assertRegex(offer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.5\.1 \d+ typ host")
        self.assertEqual(report["pair"], {"local": "host", "remote": "host"})
        self.assertRegex(log, r"ICE: selected pair host 10\.77\.5\.2:\d+ <-> host 10\.77\.5\.1:\d+")

    def test_chromium_without_candidates(self):
        offer, report, log = self.run_chromium("cn", grant=False)
        self.assertNotRegex(offer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.5\.1 ")
        self.assertIsNotNone(report["pair"])
        self.assertRegex(log, r"ICE: selected pair host 10\.77\.5\.2:\d+ <-> prflx 10\.77\.5\.1:\d+")


if __name__ == "__main__":
    unittest.main(verbosity=2)
