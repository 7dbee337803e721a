"""libdatachannel (node-datachannel's prebuilt binding, from npm) against
grenlow and our stack: it offers to the real grenlow with a UDP echo service
behind it, and answers our grenlow-offer. Each peer runs in its own network
namespace.

node-datachannel tells a channel's label, protocol and stream id but neither
its reliability nor whether it was negotiated, so ordered, maxRetransmits,
maxPacketLifeTime and negotiated of our channel are checked against aiortc,
pion and werift, not here."""

import unittest

import node_peers
from node_peers import ACKNOWLEDGED, EXIT_WAIT, setup_role

UNEXPOSED = ("ordered", "maxRetransmits", "maxPacketLifeTime", "negotiated")


class Libdatachannel(node_peers.NodePeerCase):
    PACKAGE = "node-datachannel"
    SCRIPT = "ndc_peer.mjs"

    def test_libdatachannel_offers_to_grenlow(self):
        t, report, offer, answer = self.offer_to_grenlow("nd", "78.11")
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        self.assertEqual(setup_role(offer), "actpass")
        self.assertRegex(answer, r"m=application \d+ UDP/DTLS/SCTP webrtc-datachannel\r\n")
        self.assertIn("a=sctp-port:5000", answer)

        self.assertEqual(report.get("error"), None, report)
        self.assert_channel(report["remote_channels"], setup_role(answer) == "active", UNEXPOSED)
        self.assertEqual(report["echoed"], {"binary": True, "empty_binary": True, "mtu_binary": True,
                                            "max_binary": True}, t.grenlow.log_text())
        self.assertEqual(report["unsendable"], [])
        self.assertIn("connected", report["states"])
        t.grenlow.wait_log(ACKNOWLEDGED, 5)
        # libdatachannel closed its peer connection: the run ends.
        self.assertEqual(t.grenlow.wait(EXIT_WAIT), 0, t.grenlow.log_text())

    def test_our_offerer_to_libdatachannel(self):
        sizes = [0, 1, 1200, 2040]
        echoed, report, offerer, offer, answer = self.offer_to_peer("na", sizes)
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", offer)
        self.assertEqual(echoed, {size: True for size in sizes}, offerer.log_text())
        self.assertEqual(report.get("error"), None, report)
        self.assert_channel(report["remote_channels"], setup_role(answer) == "passive", UNEXPOSED)
        self.assertGreaterEqual(report["messages"], len(sizes))
        offerer.wait_log(ACKNOWLEDGED, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
