"""TURN: Debian's coturn in a middle namespace; our two peers, each in a
namespace that reaches only the TURN server's listening address, connect
over relayed candidates, with the TURN server reached over UDP, TCP and TLS.
The relayed addresses sit on the loopback interface of the middle namespace,
where neither peer can route, and the server relays to no peer's own
address, so only a relay-to-relay pair can work."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import netlab

USER = "grenlow"
PASSWORD = "not-a-secret-turn-pass"


class Turn(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")
        if shutil.which("turnserver") is None:
            self.skipTest("needs Debian's coturn")

    def test_relayed_over_udp_tcp_and_tls(self):
        with netlab.Lab("tu") as lab, tempfile.TemporaryDirectory() as tmp:
            a = lab.namespace("a")
            t = lab.namespace("t")
            b = lab.namespace("b")
            lab.link(a, "10.77.6.1", t, "10.77.6.2")
            lab.link(b, "10.77.7.1", t, "10.77.7.2", name_b="eth1")
            netlab.run("ip", "-n", t, "addr", "add", "10.77.8.1/32", "dev", "lo")
            cert = os.path.join(tmp, "turn.pem")
            key = os.path.join(tmp, "turn.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=turn.test"],
                           check=True, capture_output=True, timeout=30)
            server = lab.spawn(t, ["turnserver", "-n", "--no-cli", "--no-dtls", "--fingerprint", "--lt-cred-mech",
                                   f"--user={USER}:{PASSWORD}", "--realm=grenlow.test",
                                   "--listening-ip=10.77.6.2", "--listening-ip=10.77.7.2",
                                   "--relay-ip=10.77.8.1", "--denied-peer-ip=10.77.6.0-10.77.7.255",
                                   "--listening-port=3478", "--tls-listening-port=5349",
                                   f"--cert={cert}", f"--pkey={key}",
                                   "--min-port=50000", "--max-port=50200", "--log-file=stdout", "--simple-log",
                                   f"--pidfile={tmp}/turnserver.pid", "--allow-loopback-peers"],
                               "turnserver", stdin=False)
            cases = {
                "udp": ("turn:10.77.6.2:3478?transport=udp", "turn:10.77.7.2:3478?transport=udp"),
                "tcp": ("turn:10.77.6.2:3478?transport=tcp", "turn:10.77.7.2:3478?transport=tcp"),
                "tls": ("turns:10.77.6.2:5349", "turns:10.77.7.2:5349"),
            }
            port = 41000
            for name, (url_a, url_b) in cases.items():
                with self.subTest(transport=name):
                    port += 1
                    binary = netlab.offer_peer_binary()
                    credentials = ["--username", USER, "--credential", PASSWORD]
                    # The offerer also names the server for STUN: with no NAT
                    # in between it adds no candidate, but gathering must
                    # still complete and connect.
                    offerer = lab.spawn(a, [binary, "--listen", f"127.0.0.1:{port}", "--turn", url_a, *credentials,
                                            "--stun", "stun:10.77.6.2:3478", "--timeout", "40"], f"offerer-{name}")
                    answerer = lab.spawn(b, [binary, "--answer", "--echo", "--turn", url_b, *credentials,
                                             "--timeout", "40"], f"answerer-{name}")
                    offer, answer = netlab.exchange(offerer, answerer, timeout=40)
                    self.assertRegex(offer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.8\.1 \d+ typ relay raddr ")
                    self.assertRegex(answer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.8\.1 \d+ typ relay raddr ")
                    offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 40)
                    for peer in (offerer, answerer):
                        self.assertTrue(peer.has_log(r"ICE: selected pair relay 10\.77\.8\.1:\d+ <-> relay 10\.77\.8\.1:"),
                                        peer.log_text())
                    sizes = [1, 1200]
                    self.assertEqual(netlab.probe_udp(lab, a, port, sizes), {size: True for size in sizes})
                    for peer in (offerer, answerer):
                        # The credential never reaches the log.
                        self.assertNotIn(PASSWORD, peer.log_text())
                        peer.signal(signal.SIGTERM)
                        peer.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
