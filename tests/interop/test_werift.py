"""werift (TypeScript WebRTC, from npm) against grenlow and our stack: it
offers to the real grenlow with a UDP echo service behind it, and answers
our grenlow-offer. Each peer runs in its own network namespace.

werift puts nothing on the wire for an empty message (it splits a message
into DATA chunks and makes none for zero bytes), so the empty cases are
expected unsendable from werift and unanswered by it."""

import unittest

import node_peers
from node_peers import ACKNOWLEDGED, EXIT_WAIT, setup_role


class Werift(node_peers.NodePeerCase):
    PACKAGE = "werift"
    SCRIPT = "werift_peer.mjs"

    def test_werift_offers_to_grenlow(self):
        t, report, offer, answer = self.offer_to_grenlow("wg", "78.12")
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        self.assertEqual(setup_role(offer), "actpass")
        self.assertRegex(answer, r"m=application \d+ UDP/DTLS/SCTP webrtc-datachannel\r\n")
        self.assertIn("a=sctp-port:5000", answer)

        self.assertEqual(report.get("error"), None, report)
        self.assert_channel(report["remote_channels"], setup_role(answer) == "active")
        self.assertEqual(report["echoed"], {"binary": True, "empty_binary": None, "mtu_binary": True,
                                            "max_binary": True}, t.grenlow.log_text())
        self.assertEqual(report["unsendable"], ["empty_binary"])
        self.assertIn("connected", report["states"])
        t.grenlow.wait_log(ACKNOWLEDGED, 5)
        # werift closed its peer connection: the run ends.
        self.assertEqual(t.grenlow.wait(EXIT_WAIT), 0, t.grenlow.log_text())

    def test_our_offerer_to_werift(self):
        sizes = [1, 1200, 2040]  # werift cannot echo an empty message
        echoed, report, offerer, offer, answer = self.offer_to_peer("wa", sizes)
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        self.assertEqual(echoed, {size: True for size in sizes}, offerer.log_text())
        self.assertEqual(report.get("error"), None, report)
        self.assert_channel(report["remote_channels"], setup_role(answer) == "passive")
        self.assertGreaterEqual(report["messages"], len(sizes))
        offerer.wait_log(ACKNOWLEDGED, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
