#!/usr/bin/python3
"""grenlow-relay, the real program, with real grenlow instances behind it.

On loopback: a wrong Authorization is refused (grenlow cannot connect), an
oversized or binary message and a missing relay token get their close codes.
In network namespaces (tests/e2e/tunnel_lab.py): three grenlow instances wait
on one path; offer_peer makes the offers, this script seals them in the
envelope and plays the offerer's side of the relay; every session must pair
with its own answer (the datagram round trip proves it), one after another
and two at once.

GRENLOW_BIN names grenlow, GRENLOW_RELAY_BIN the relay (default: beside
grenlow's build folder); OFFER_PEER_BIN offer_peer for the namespace test.
"""

import asyncio
import hashlib
import os
import re
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))

import envelope_reference as envelope  # noqa: E402
import netlab  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

PSK = "relay test key"
USER, PASSWORD = "grenlow", "relay password"
TOKEN = "answerer bearer token"
OFFERER_TOKEN = "room token"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def relay_binary():
    path = os.environ.get("GRENLOW_RELAY_BIN")
    if not path and os.environ.get("GRENLOW_BIN"):
        path = os.path.join(os.path.dirname(os.path.dirname(os.environ["GRENLOW_BIN"])), "grenlow-relay",
                            "grenlow-relay")
    return path if path and os.access(path, os.X_OK) else None


def relay_config(directory, offerer_token=False, **limits):
    lines = ['address = "127.0.0.1"', "port = 0"]
    if offerer_token:
        lines.append(f'offerer_token_sha256 = "{sha(OFFERER_TOKEN)}"')
    lines.append("[limits]")
    lines += [f"{key} = {value}" for key, value in limits.items()]
    lines += ["[[answerer]]", f'user = "{USER}"', f'password_sha256 = "{sha(PASSWORD)}"',
              "[[answerer]]", f'token_sha256 = "{sha(TOKEN)}"']
    path = os.path.join(directory, "relay.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def relay_port(process):
    process.wait_log(r"listening on ws://127\.0\.0\.1:\d+/", 20)
    with process.lock:
        for line in process.stderr:
            found = re.search(r"listening on ws://127\.0\.0\.1:(\d+)/", line)
            if found:
                return int(found.group(1))
    raise AssertionError("no port")


def grenlow_keys(echo_port, url, **extra):
    keys = {"Type": "UDP", "WebRTCMode": "Accept", "Address": "127.0.0.1", "Port": str(echo_port),
            "ICEServers": [], "Publish": True, "PublishType": "ws", "PublishEndpoint": url,
            "PublishAuthUser": USER, "PublishAuthPass": PASSWORD, "PeerAuthType": "PSK", "PeerPSK": PSK,
            "TimeoutCountMax": 60}
    keys.update(extra)
    return keys


async def offer_through(url, offer_text, timeout=30, sock=None):
    """The offerer's side: one sealed offer out, one answer envelope back.
    Gives the answer's Message, or raises with the close code and reason."""
    async with websockets.connect(url, sock=sock, max_size=None, open_timeout=10, close_timeout=2) as ws:
        await ws.send(envelope.seal(PSK, offer_text, envelope.now_micros()))
        answer = await asyncio.wait_for(ws.recv(), timeout)
        _, message = envelope.open_envelope(answer, PSK)
        return message


async def refusal(url, payload):
    """Sends payload and gives (close code, reason) of the relay's close."""
    async with websockets.connect(url, max_size=None, open_timeout=10, close_timeout=2) as ws:
        if payload is not None:
            await ws.send(payload)
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as closed:
            return closed.code, closed.reason
    raise AssertionError("the relay sent a message instead of closing")


class RelayCase(unittest.TestCase):
    def setUp(self):
        if websockets is None:
            self.skipTest("python3-websockets is not installed")
        if not os.environ.get("GRENLOW_BIN"):
            self.skipTest("GRENLOW_BIN is not set")
        if relay_binary() is None:
            self.skipTest("grenlow-relay not found (GRENLOW_RELAY_BIN)")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.processes = []
        self.addCleanup(lambda: [p.stop() for p in self.processes])


class OnLoopback(RelayCase):
    def start_relay(self, **options):
        relay = netlab.Process([relay_binary(), relay_config(self.dir.name, **options)], "relay")
        self.processes.append(relay)
        return relay, relay_port(relay)

    def test_wrong_authorization_is_refused(self):
        relay, port = self.start_relay()
        cases = [{"PublishAuthPass": "wrong"}, {"PublishAuthUser": "someone"},
                 {"PublishAuthType": "Bearer", "PublishAuthUser": "wrong token"}]
        for extra in cases:
            with self.subTest(**extra):
                path = os.path.join(self.dir.name, "grenlow.toml")
                with open(path, "w") as f:
                    f.write("\n".join(netlab_toml(grenlow_keys(9, f"ws://127.0.0.1:{port}/p", **extra))) + "\n")
                grenlow = netlab.Process([os.environ["GRENLOW_BIN"], path], "grenlow")
                self.processes.append(grenlow)
                self.assertNotEqual(grenlow.wait(20), 0)
                self.assertTrue(grenlow.has_log(r"WS: Unable to connect\."), grenlow.log_text())
        self.assertTrue(relay.has_log(r"refused with HTTP 401"), relay.log_text())

    def test_rule_breakers_get_close_codes(self):
        relay, port = self.start_relay(offerer_token=True, message_bytes=262144)
        url = f"ws://127.0.0.1:{port}/p?token=" + OFFERER_TOKEN.replace(" ", "%20")
        cases = [
            ("oversized", url, "x" * (262144 + 1), 1009),
            ("binary", url, b"\x00\x01", 1008),
            ("no token", f"ws://127.0.0.1:{port}/p", None, 1008),
            ("wrong token", f"ws://127.0.0.1:{port}/p?token=nope", None, 1008),
        ]
        for name, target, payload, code in cases:
            with self.subTest(name):
                got, reason = asyncio.run(refusal(target, payload))
                self.assertEqual(got, code, reason)
        self.assertTrue(relay.has_log(r"message larger than 262144 bytes"), relay.log_text())
        self.assertTrue(relay.has_log(r"closed with 1008: relay token refused"), relay.log_text())
        # A fitting offer with no answerer waits, parked, and is kept: no close.
        async def parked():
            async with websockets.connect(url, max_size=None, open_timeout=10, close_timeout=2) as ws:
                await ws.send("x" * 262144)
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 1.0)
        asyncio.run(parked())


def netlab_toml(keys):
    import grenlow_run
    return grenlow_run.toml_lines(keys)


class InNamespaces(RelayCase):
    def setUp(self):
        super().setUp()
        import tunnel_lab
        if not tunnel_lab.can_use_netns():
            self.skipTest("network namespaces are not available (needs root and iproute2)")
        if not os.environ.get("OFFER_PEER_BIN"):
            self.skipTest("OFFER_PEER_BIN is not set")
        self.lab_module = tunnel_lab

    def offer_peer(self, t):
        """offer_peer in the remote namespace, its UDP bridge, and its offer line."""
        tl = self.lab_module
        port = tl.free_port(t.remote_ns)
        peer = t.lab.spawn(t.remote_ns, [netlab.offer_peer_binary(), "--listen", f"127.0.0.1:{port}",
                                         "--timeout", "60"], "offer_peer")
        client = tl.socket_in_namespace(t.remote_ns)
        client.bind(("127.0.0.1", 0))
        client.connect(("127.0.0.1", port))
        self.addCleanup(client.close)
        return peer, client, peer.read_line(30)

    def roundtrip(self, client, payload):
        client.settimeout(2)
        for _ in range(5):
            client.send(payload)
            try:
                if client.recv(70000) == payload:
                    return True
            except socket.timeout:
                continue
        return False

    def test_sessions_pair_one_after_another_and_two_at_once(self):
        tl = self.lab_module
        t = tl.Tunnel("rly", 62)
        self.addCleanup(t.close)
        t.start_echo()
        relay = t.lab.spawn(t.tool_ns, [relay_binary(), relay_config(self.dir.name, settle_ms=200)], "relay")
        port = relay_port(relay)
        url = f"ws://127.0.0.1:{port}/tunnel"
        grenlows = []
        for i in range(3):
            cfg = os.path.join(self.dir.name, f"g{i}")
            os.makedirs(cfg)
            path = tl.write_config(cfg, **grenlow_keys(t.echo.port, url))
            grenlows.append(t.lab.spawn(t.tool_ns, [tl.grenlow_binary(), path], f"grenlow{i}",
                                        env={"GRENLOW_LOG": "info", "GRENLOW_LOG_STYLE": "never"}))
        time.sleep(1.0)  # the three intakes connect and settle

        def relay_socket():
            sock = tl.socket_in_namespace(t.tool_ns, socket.SOCK_STREAM)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            return sock

        def session(count):
            peers = [self.offer_peer(t) for _ in range(count)]

            async def all_offers():
                return await asyncio.gather(*(offer_through(url, offer, sock=relay_socket())
                                              for _, _, offer in peers))
            answers = asyncio.run(all_offers())
            for (peer, client, _), answer in zip(peers, answers):
                peer.write_line(answer)
                self.assertTrue(self.roundtrip(client, b"through the relay"),
                                relay.log_text() + "\n" + "\n".join(g.log_text() for g in grenlows))

        session(1)
        session(2)
        opened = [g for g in grenlows if g.has_log(r"Data channel 'data'-'\d+' open\.")]
        self.assertEqual(len(opened), 3, "each session paired with its own grenlow")


if __name__ == "__main__":
    unittest.main()
