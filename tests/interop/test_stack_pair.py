"""Our offering peer against our answering peer, each in its own network
namespace: datagrams through the bridge, the SDP both sides write, an
impostor certificate refused, and a vanished peer taken to "disconnected"
and then "failed"."""

import re
import signal
import time
import unittest

import netlab


def start_pair(lab, answer_args=()):
    a = lab.namespace("a")
    b = lab.namespace("b")
    lab.link(a, "10.77.1.1", b, "10.77.1.2")
    binary = netlab.offer_peer_binary()
    offerer = lab.spawn(a, [binary, "--listen", "127.0.0.1:40000", "--timeout", "20"], "offerer")
    answerer = lab.spawn(b, [binary, "--answer", *answer_args, "--timeout", "20"], "answerer")
    return a, b, offerer, answerer


class StackPair(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")

    def test_datagrams_cross_and_descriptions_are_complete(self):
        with netlab.Lab("sp") as lab:
            a, _, offerer, answerer = start_pair(lab, ["--echo"])
            offer, answer = netlab.exchange(offerer, answerer)
            offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 20)

            for sdp, setup in ((offer, "actpass"), (answer, "active")):
                self.assertIn(f"a=setup:{setup}\r\n", sdp)
                self.assertIn("a=end-of-candidates\r\n", sdp)
                self.assertIn("m=application ", sdp)
                self.assertIn("UDP/DTLS/SCTP webrtc-datachannel\r\n", sdp)
                self.assertIn("a=max-message-size:262144\r\n", sdp)
                self.assertNotIn("trickle", sdp)
            self.assertRegex(offer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.1\.1 \d+ typ host")
            self.assertRegex(answer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.1\.2 \d+ typ host")
            self.assertNotRegex(offer + answer, r" 127\.0\.0\.1 ")

            sizes = [0, 1, 100, 1200, 2040, 60000]
            echoed = netlab.probe_udp(lab, a, 40000, sizes)
            self.assertEqual(echoed, {size: True for size in sizes})

            offerer.signal(signal.SIGTERM)
            answerer.signal(signal.SIGTERM)
            self.assertEqual(offerer.wait(10), 0, offerer.log_text())
            self.assertEqual(answerer.wait(10), 0, answerer.log_text())

    def test_an_impostor_certificate_is_refused(self):
        impostor = ":".join(f"{i:02X}" for i in range(32))
        with netlab.Lab("si") as lab:
            _, _, offerer, answerer = start_pair(lab, ["--echo"])
            netlab.exchange(offerer, answerer,
                            edit_answer=lambda sdp: re.sub(r"a=fingerprint:sha-256 \S+",
                                                           f"a=fingerprint:sha-256 {impostor}", sdp))
            offerer.wait_log(r"connection state: failed", 30)
            self.assertFalse(offerer.has_log(r"connection state: connected"))
            self.assertFalse(offerer.has_log(r'channel "data" open'))
            self.assertEqual(offerer.wait(10), 1)

    def test_a_vanished_peer_disconnects_then_fails(self):
        with netlab.Lab("sv") as lab:
            _, _, offerer, answerer = start_pair(lab, ["--echo"])
            netlab.exchange(offerer, answerer)
            offerer.wait_log(r"connection state: connected", 20)
            answerer.signal(signal.SIGKILL)
            vanished = time.monotonic()
            disconnected = offerer.wait_log(r"connection state: disconnected", 30) - vanished
            failed = offerer.wait_log(r"connection state: failed", 40) - vanished
            print(f"vanished peer: disconnected after {disconnected:.1f} s, failed after {failed:.1f} s")
            # "disconnected" after 15 s without a record from the peer (10 to
            # 15 s, consent being looked at every 5 s); "failed" when consent
            # expires 30 s after the last or, sooner, when SCTP gives up.
            self.assertLess(disconnected, failed)
            self.assertGreaterEqual(disconnected, 5)
            self.assertLess(failed, 40)
            # SCTP may give up before the failed state (grenlow-offer then ends
            # with 0 through the channel's end, which the log explains), or
            # after it (status 1).
            status = offerer.wait(10)
            self.assertIn(status, (0, 1))
            if status == 0:
                offerer.wait_log(r"the data channel ended with the association: ", 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
