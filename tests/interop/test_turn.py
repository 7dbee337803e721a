"""TURN: Debian's coturn in a middle namespace; our two peers, each in a
namespace that reaches only the TURN server's listening address, connect
over relayed candidates, with the TURN server reached over UDP, TCP and TLS.
The relayed addresses sit on the loopback interface of the middle namespace,
where neither peer can route, and the server relays to no peer's own
address, so only a relay-to-relay pair can work.

Over TLS the peers trust only a CA made by the test (SSL_CERT_FILE): the
server's certificate from that CA connects; a second server with a
self-signed certificate for the same addresses is refused, so the
connection does not come up and the log names the refused certificate."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import netlab

OPENSSL_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1"]
SERVER_NAMES = "subjectAltName=IP:10.77.6.2,IP:10.77.7.2"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


def make_certificates(tmp):
    """A test CA and a server certificate from it, and a self-signed impostor
    for the same addresses. Returns (ca, (cert, key), (impostor, key))."""
    ca, ca_key = os.path.join(tmp, "ca.pem"), os.path.join(tmp, "ca.key")
    openssl("req", "-x509", *OPENSSL_KEY, "-keyout", ca_key, "-out", ca, "-subj", "/CN=grenlow TURN test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    cert, key = os.path.join(tmp, "turn.pem"), os.path.join(tmp, "turn.key")
    openssl("req", "-x509", *OPENSSL_KEY, "-keyout", key, "-out", cert, "-subj", "/CN=turn.test",
            "-CA", ca, "-CAkey", ca_key, "-addext", SERVER_NAMES, "-addext", "basicConstraints=CA:FALSE")
    impostor, impostor_key = os.path.join(tmp, "impostor.pem"), os.path.join(tmp, "impostor.key")
    openssl("req", "-x509", *OPENSSL_KEY, "-keyout", impostor_key, "-out", impostor, "-subj", "/CN=turn.test",
            "-addext", SERVER_NAMES)
    return ca, (cert, key), (impostor, impostor_key)


def turnserver(lab, ns, tmp, name, identity, port, tls_port, relay_ports):
    cert, key = identity
    return lab.spawn(ns, ["turnserver", "-n", "--no-cli", "--no-dtls", "--fingerprint", "--lt-cred-mech",
                          f"--user={USER}:{PASSWORD}", "--realm=grenlow.test",
                          "--listening-ip=10.77.6.2", "--listening-ip=10.77.7.2",
                          "--relay-ip=10.77.8.1", "--denied-peer-ip=10.77.6.0-10.77.7.255",
                          f"--listening-port={port}", f"--tls-listening-port={tls_port}",
                          f"--alt-listening-port={port + 1}", f"--alt-tls-listening-port={tls_port + 1}",
                          f"--cert={cert}", f"--pkey={key}",
                          f"--min-port={relay_ports[0]}", f"--max-port={relay_ports[1]}",
                          "--log-file=stdout", "--simple-log",
                          f"--pidfile={tmp}/{name}.pid", "--allow-loopback-peers"],
                     name, stdin=False)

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
            ca, identity, impostor = make_certificates(tmp)
            turnserver(lab, t, tmp, "turnserver", identity, 3478, 5349, (50000, 50200))
            # The same addresses, a certificate no peer trusts.
            turnserver(lab, t, tmp, "impostor", impostor, 3490, 5390, (50300, 50400))
            trust = {"SSL_CERT_FILE": ca, "SSL_CERT_DIR": tmp}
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
                                            "--stun", "stun:10.77.6.2:3478", "--timeout", "40"], f"offerer-{name}",
                                        env=trust)
                    answerer = lab.spawn(b, [binary, "--answer", "--echo", "--turn", url_b, *credentials,
                                             "--timeout", "40"], f"answerer-{name}", env=trust)
                    offer, answer = netlab.exchange(offerer, answerer, timeout=40)
                    self.assertRegex(offer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.8\.1 \d+ typ relay raddr ")
                    self.assertRegex(answer, r"a=candidate:\S+ 1 udp \d+ 10\.77\.8\.1 \d+ typ relay raddr ")
                    offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 40)
                    # The channel is open at the offerer; the answerer's own
                    # lines may still be on their way through its pipe.
                    for peer in (offerer, answerer):
                        peer.wait_log(r"ICE: selected pair relay 10\.77\.8\.1:\d+ <-> relay 10\.77\.8\.1:", 10)
                        if name == "tls":
                            peer.wait_log(r"TURN server 10\.77\.[67]\.2: TLSv1\.[23] session up, certificate verified",
                                          10)
                    sizes = [1, 1200]
                    self.assertEqual(netlab.probe_udp(lab, a, port, sizes), {size: True for size in sizes})
                    for peer in (offerer, answerer):
                        # The credential never reaches the log.
                        self.assertNotIn(PASSWORD, peer.log_text())
                        peer.signal(signal.SIGTERM)
                        peer.wait(10)

            with self.subTest(transport="tls, certificate not trusted"):
                port += 1
                binary = netlab.offer_peer_binary()
                credentials = ["--username", USER, "--credential", PASSWORD]
                offerer = lab.spawn(a, [binary, "--listen", f"127.0.0.1:{port}", "--turn", "turns:10.77.6.2:5390",
                                        *credentials, "--timeout", "20"], "offerer-impostor", env=trust)
                answerer = lab.spawn(b, [binary, "--answer", "--echo", "--turn", "turns:10.77.7.2:5390",
                                         *credentials, "--timeout", "20"], "answerer-impostor", env=trust)
                offer, answer = netlab.exchange(offerer, answerer, timeout=40)
                # No relayed candidate, hence no path: the peers give up.
                self.assertNotRegex(offer, r"typ relay")
                self.assertNotRegex(answer, r"typ relay")
                for peer in (offerer, answerer):
                    self.assertEqual(peer.wait(40), 1, peer.log_text())
                    self.assertFalse(peer.has_log(r'channel "data" open'), peer.log_text())
                    peer.wait_log(r"TURN server 10\.77\.[67]\.2: certificate refused: self-signed certificate", 5)
                    self.assertNotIn(PASSWORD, peer.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
