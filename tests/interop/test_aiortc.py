"""aiortc (Debian's python3-aiortc) against our stack, in both roles, each
peer in its own network namespace."""

import json
import signal
import unittest

import netlab

EXPECTED_CHANNEL = {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                    "maxPacketLifeTime": None, "negotiated": False}


def aiortc_peer(lab, ns, role):
    return lab.spawn(ns, [netlab.PYTHON, f"{netlab.ROOT}/aiortc_peer.py", "--role", role], f"aiortc-{role}")


class Aiortc(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")

    def lab(self, tag):
        lab = netlab.Lab(tag)
        self.addCleanup(lab.close)
        a = lab.namespace("a")
        b = lab.namespace("b")
        lab.link(a, "10.77.4.1", b, "10.77.4.2")
        return lab, a, b

    def assert_our_channel(self, channels):
        self.assertEqual(len(channels), 1, channels)
        seen = {key: channels[0][key] for key in EXPECTED_CHANNEL}
        self.assertEqual(seen, EXPECTED_CHANNEL)

    def test_aiortc_offers_to_our_answerer(self):
        lab, a, b = self.lab("ao")
        offerer = aiortc_peer(lab, a, "offer")
        answerer = lab.spawn(b, [netlab.offer_peer_binary(), "--answer", "--echo", "--timeout", "30"], "answerer")
        offer, answer = netlab.exchange(offerer, answerer)
        # aiortc 1.4 offers the legacy form; we answer in that form.
        self.assertIn("DTLS/SCTP 5000", offer)
        self.assertRegex(answer, r"m=application \d+ DTLS/SCTP 5000\r\n")
        self.assertIn("a=sctpmap:5000 webrtc-datachannel", answer)
        self.assertIn("a=setup:active\r\n", answer)
        report = json.loads(offerer.read_line(90))
        self.assert_our_channel(report["remote_channels"])
        self.assertEqual(report["echoed"], {"binary": True, "text": True, "empty_binary": True, "empty_text": True,
                                            "large_binary": True})
        # RFC 8832 §6: the DTLS client (our side here) takes even stream ids,
        # so aiortc, the server, has an odd one.
        self.assertEqual(report["local_channel_id"] % 2, 1)
        answerer.wait_log(r'channel "data" acknowledged by the peer', 10)
        self.assertEqual(offerer.wait(20), 0, offerer.log_text())
        answerer.signal(signal.SIGTERM)
        self.assertEqual(answerer.wait(10), 0, answerer.log_text())

    def test_our_offerer_to_aiortc(self):
        lab, a, b = self.lab("aa")
        offerer = lab.spawn(a, [netlab.offer_peer_binary(), "--listen", "127.0.0.1:40000", "--timeout", "30"],
                            "offerer")
        answerer = aiortc_peer(lab, b, "answer")
        offer, answer = netlab.exchange(offerer, answerer)
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 30)
        sizes = [0, 1, 1200, 2040]
        echoed = netlab.probe_udp(lab, a, 40000, sizes)
        self.assertEqual(echoed, {size: True for size in sizes})
        answerer.popen.stdin.close()
        report = json.loads(answerer.read_line(30))
        self.assert_our_channel(report["remote_channels"])
        self.assertGreaterEqual(report["messages"], len(sizes))
        offerer.wait_log(r'channel "data" acknowledged by the peer', 10)
        offerer.signal(signal.SIGTERM)
        self.assertIn(offerer.wait(10), (0,), offerer.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
