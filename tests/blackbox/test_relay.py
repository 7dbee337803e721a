#!/usr/bin/python3
"""grenlow-relay, the real program, with real grenlow instances behind it.

On loopback: a wrong Authorization is refused (grenlow cannot connect), an
oversized or binary message and a missing relay token get their close codes;
wss with a certificate made by openssl (a session between two scripted
peers, and grenlow's intake checking the relay's certificate); the static
files (served with their content type, nothing outside the folder whatever
the request target); each limit at a small configured value (waiting offers
per path, paths, connections per address, and the parked, in-flight, idle
and opening time-outs).
In network namespaces (tests/e2e/tunnel_lab.py): three grenlow instances wait
on one path; offer_peer makes the offers, this script seals them in the
envelope and plays the offerer's side of the relay; every session must pair
with its own answer (the datagram round trip proves it), one after another
and two at once.

GRENLOW_BIN names grenlow, GRENLOW_RELAY_BIN the relay (default: beside
grenlow's build folder); GRENLOW_OFFER_BIN offer_peer for the namespace test.
"""

import asyncio
import base64
import hashlib
import os
import re
import socket
import ssl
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


def relay_config(directory, offerer_token=False, settings=None, **limits):
    """The relay's configuration file; settings are more top-level keys."""
    lines = ['address = "127.0.0.1"', "port = 0"]
    lines += [f"{key} = {json_string(value)}" for key, value in (settings or {}).items()]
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


def json_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def relay_port(process):
    process.wait_log(r"listening on wss?://127\.0\.0\.1:\d+/", 20)
    with process.lock:
        for line in process.stderr:
            found = re.search(r"listening on wss?://127\.0\.0\.1:(\d+)/", line)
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


class LoopbackCase(RelayCase):
    def start_relay(self, **options):
        relay = netlab.Process([relay_binary(), relay_config(tempfile.mkdtemp(dir=self.dir.name), **options)],
                               "relay")
        self.processes.append(relay)
        return relay, relay_port(relay)


class OnLoopback(LoopbackCase):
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
        relay.wait_log(r"refused with HTTP 401", 5)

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
        relay.wait_log(r"message larger than 262144 bytes", 5)
        relay.wait_log(r"closed with 1008: relay token refused", 5)
        # A fitting offer goes to the answerer and is kept: no close.
        async def kept():
            async with answerer_connect(f"ws://127.0.0.1:{port}/p") as intake, \
                    websockets.connect(url, max_size=None, open_timeout=10, close_timeout=2) as ws:
                await ws.send("x" * 262144)
                self.assertEqual(len(await asyncio.wait_for(intake.recv(), 5)), 262144)
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 1.0)
        asyncio.run(kept())

    def test_texts_out_of_turn_get_close_codes(self):
        relay, port = self.start_relay(message_bytes=1024)
        url = f"ws://127.0.0.1:{port}/turns"

        async def second_offer():
            async with answerer_connect(url), offerer_connect(url) as offerer:
                await offerer.send("offer")
                await offerer.send("another offer")
                return await closed_with(offerer)

        async def answer_with_nothing_in_flight():
            async with answerer_connect(url) as answerer:
                await answerer.send("an answer nobody asked for")
                return await closed_with(answerer)

        async def oversized_answer():
            async with answerer_connect(url) as intake, offerer_connect(url) as offerer:
                await offerer.send("offer")
                await asyncio.wait_for(intake.recv(), 5)
                async with answerer_connect(url) as publisher:
                    await publisher.send("a" * 1025)
                    return await closed_with(publisher)

        cases = [(second_offer, 1008, "one offer per connection"),
                 (answer_with_nothing_in_flight, 1008, "no offer in flight on this path"),
                 (oversized_answer, 1009, "")]
        for run, code, reason in cases:
            with self.subTest(run.__name__):
                self.assertEqual(asyncio.run(run())[:2], (code, reason))
        relay.wait_log(r"closed with 1008: no offer in flight on this path", 5)
        relay.wait_log(r"closed with 1009: message larger than 1024 bytes", 5)


def basic_authorization(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def answerer_connect(url, ssl_context=None):
    """A scripted answerer: a WebSocket with grenlow's Authorization."""
    return websockets.connect(url, extra_headers=[("Authorization", basic_authorization(USER, PASSWORD))],
                              ssl=ssl_context, max_size=None, open_timeout=10, close_timeout=2)


def offerer_connect(url, ssl_context=None):
    return websockets.connect(url, ssl=ssl_context, max_size=None, open_timeout=10, close_timeout=2)


async def closed_with(ws, timeout=10):
    """(code, reason, seconds) of the relay's close; fails on a message."""
    start = time.monotonic()
    try:
        message = await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed as closed:
        return closed.code, closed.reason, time.monotonic() - start
    raise AssertionError(f"the relay sent {message[:80]!r} instead of closing")


def http_get(port, request, timeout=10):
    """Sends a raw request (its target exactly as given) and gives (status,
    headers, body) of the reply; the relay closes after each reply."""
    with socket.create_connection(("127.0.0.1", port), timeout) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {name.strip().lower(): value.strip() for name, value in (line.split(":", 1) for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def request(method, target):
    return f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def upgrade_request(target="/p"):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


class Wss(LoopbackCase):
    def setUp(self):
        super().setUp()
        import ws_relay
        self.ca, cert, key = ws_relay.make_tls_files(os.path.join(self.dir.name, "tls"), ["127.0.0.1", "localhost"])
        self.relay, self.port = self.start_relay(settings={"certificate": cert, "private_key": key},
                                                 in_flight_seconds=2)
        self.tls = ssl.create_default_context(cafile=self.ca)

    def test_a_session_pairs_over_wss(self):
        self.assertTrue(self.relay.has_log(rf"listening on wss://127\.0\.0\.1:{self.port}/"))
        url = f"wss://127.0.0.1:{self.port}/secure"

        async def session():
            async with answerer_connect(url, self.tls) as intake:
                await asyncio.sleep(0.5)  # silent past the settle time: ready for an offer
                async with offerer_connect(url, self.tls) as offerer:
                    await offerer.send("the offer envelope")
                    offer = await asyncio.wait_for(intake.recv(), 10)
                    async with answerer_connect(url, self.tls) as publisher:
                        await publisher.send("the answer envelope")
                        answer = await asyncio.wait_for(offerer.recv(), 10)
                        code, _, _ = await closed_with(offerer)
            return offer, answer, code

        self.assertEqual(asyncio.run(session()), ("the offer envelope", "the answer envelope", 1000))

    def test_plain_ws_gets_no_websocket(self):
        async def plain():
            async with offerer_connect(f"ws://127.0.0.1:{self.port}/secure"):
                pass
        with self.assertRaises((websockets.InvalidHandshake, OSError, EOFError, asyncio.TimeoutError)):
            asyncio.run(plain())

    def test_grenlow_checks_the_relay_certificate(self):
        cases = [("trusted", {"SSL_CERT_FILE": self.ca}, r"An error occured while deserializing\."),
                 ("untrusted", {"SSL_CERT_FILE": os.path.join(self.dir.name, "tls", "server.pem")},
                  r"WS: Unable to connect\.: TLS handshake: certificate verify failed")]
        for name, env, expected in cases:
            with self.subTest(name):
                url = f"wss://127.0.0.1:{self.port}/{name}"
                config = os.path.join(self.dir.name, f"{name}.toml")
                with open(config, "w") as f:
                    f.write("\n".join(netlab_toml(grenlow_keys(9, url, TimeoutCountMax=10))) + "\n")
                grenlow = netlab.Process([os.environ["GRENLOW_BIN"], config], f"grenlow-{name}", env=env)
                self.processes.append(grenlow)

                async def offer_with_a_wrong_key():
                    # Once grenlow's intake is there (until then: "no answerer on this path"),
                    # parked until it is ready; grenlow reads it and refuses it.
                    for _ in range(100):
                        async with offerer_connect(url, self.tls) as offerer:
                            await offerer.send(envelope.seal("not the key", "offer", envelope.now_micros()))
                            code, reason, _ = await closed_with(offerer, 15)
                            if reason != "no answerer on this path":
                                return
                        await asyncio.sleep(0.1)
                if name == "trusted":
                    asyncio.run(offer_with_a_wrong_key())
                self.assertNotEqual(grenlow.wait(20), 0)
                self.assertTrue(grenlow.has_log(expected), grenlow.log_text())


class StaticFiles(LoopbackCase):
    FILES = {
        "index.html": (b"<!doctype html><title>top</title>", "text/html; charset=utf-8"),
        "app.js": (b"export const answer = 42;\n", "text/javascript; charset=utf-8"),
        "style.css": (b"body { margin: 0 }\n", "text/css; charset=utf-8"),
        "blob.bin": (bytes(range(256)), "application/octet-stream"),
        "sub/index.html": (b"<!doctype html><title>sub</title>", "text/html; charset=utf-8"),
    }
    SECRET = b"SECRET OUTSIDE THE FOLDER"

    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.dir.name, "www")
        for name, (body, _) in self.FILES.items():
            os.makedirs(os.path.dirname(os.path.join(self.www, name)), exist_ok=True)
            with open(os.path.join(self.www, name), "wb") as f:
                f.write(body)
        self.secret = os.path.join(self.dir.name, "secret.txt")
        with open(self.secret, "wb") as f:
            f.write(self.SECRET)
        os.symlink("../secret.txt", os.path.join(self.www, "link.txt"))

    def test_files_are_served_with_their_type(self):
        _, port = self.start_relay(settings={"static_dir": self.www})
        cases = [(f"/{name}", name) for name in self.FILES] + [("/", "index.html"), ("/sub/", "sub/index.html"),
                                                               ("/app.js?v=2", "app.js")]
        for target, name in cases:
            with self.subTest(target):
                status, headers, body = http_get(port, request("GET", target))
                self.assertEqual((status, headers["content-type"], body), (200, self.FILES[name][1],
                                                                           self.FILES[name][0]))
        status, headers, body = http_get(port, request("HEAD", "/app.js"))
        self.assertEqual((status, headers["content-length"], body), (200, str(len(self.FILES["app.js"][0])), b""))

    def test_nothing_outside_the_folder_is_served(self):
        _, port = self.start_relay(settings={"static_dir": self.www})
        cases = [
            ("/missing.html", 404), ("/sub", 404), ("/.", 404), ("/%00", 404),
            ("/../secret.txt", 404), ("/sub/../../secret.txt", 404), ("/sub/../index.html", 404),
            ("/%2e%2e/secret.txt", 404), ("/%2E%2E/secret.txt", 404), ("/sub/%2e%2e/%2e%2e/secret.txt", 404),
            ("/..%2fsecret.txt", 404), ("/%2e%2e%2fsecret.txt", 404), ("/sub/..%5c..%5csecret.txt", 404),
            ("/link.txt", 404), (self.secret, 404), ("/" + self.secret, 404),
            ("/%2F" + self.secret.lstrip("/").replace("/", "%2F"), 404),
            ("http://127.0.0.1" + self.secret, 400), ("..", 400), ("secret.txt", 400),
        ]
        for target, expected in cases:
            with self.subTest(target):
                status, _, body = http_get(port, request("GET", target))
                self.assertEqual(status, expected, body)
                self.assertNotIn(self.SECRET, body)

    def test_without_a_folder_or_for_other_methods_only_websocket(self):
        _, served = self.start_relay(settings={"static_dir": self.www})
        _, bare = self.start_relay()
        for port, method, target in [(bare, "GET", "/index.html"), (bare, "GET", "/"), (served, "POST", "/"),
                                     (served, "PUT", "/app.js")]:
            with self.subTest(port=port, method=method, target=target):
                status, _, body = http_get(port, request(method, target))
                self.assertEqual((status, body), (426, b"this is a WebSocket signaling relay\n"))


class Limits(LoopbackCase):
    def test_time_outs_close_with_their_codes(self):
        relay, port = self.start_relay(parked_offer_seconds=1, in_flight_seconds=1, idle_seconds=1,
                                       opening_seconds=1)
        base = f"ws://127.0.0.1:{port}"

        async def parked():  # the path's answerer has just left
            async with answerer_connect(f"{base}/parked"):
                pass
            async with offerer_connect(f"{base}/parked") as offerer:
                await offerer.send("offer")
                return await closed_with(offerer)

        async def in_flight():  # handed to an intake, never answered
            async with answerer_connect(f"{base}/flight") as intake:
                async with offerer_connect(f"{base}/flight") as offerer:
                    await offerer.send("offer")
                    self.assertEqual(await asyncio.wait_for(intake.recv(), 5), "offer")
                    return await closed_with(offerer)

        async def idle():  # connected, silent
            async with offerer_connect(f"{base}/idle") as offerer:
                return await closed_with(offerer)

        cases = [(parked, 1013, "no answerer in time"), (in_flight, 1013, "no answer in time"),
                 (idle, 1001, "idle time-out")]
        for run, code, reason in cases:
            with self.subTest(run.__name__):
                got_code, got_reason, seconds = asyncio.run(run())
                self.assertEqual((got_code, got_reason), (code, reason))
                self.assertTrue(0.5 <= seconds < 5, seconds)
                # The relay's stderr reaches us through a reader thread: wait
                # (bounded) for the line; wait_log fails the test without it.
                relay.wait_log(re.escape(f"closed with {code}: {reason}"), 5)

        # Opening: a TCP connection that sends nothing, or half a request.
        for sent in (b"", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"):
            with self.subTest(opening=sent):
                with socket.create_connection(("127.0.0.1", port), 10) as sock:
                    sock.sendall(sent)
                    start = time.monotonic()
                    self.assertEqual(sock.recv(100), b"")
                    self.assertTrue(0.5 <= time.monotonic() - start < 5)

    def test_waiting_offers_per_path_and_paths(self):
        relay, port = self.start_relay(parked_offers_per_path=2, paths=2, offers_per_address=8)
        base = f"ws://127.0.0.1:{port}"

        async def run():
            async with answerer_connect(f"{base}/full") as intake, answerer_connect(f"{base}/other"), \
                    offerer_connect(f"{base}/full") as flight:
                await asyncio.sleep(0.4)  # the intakes settle
                await flight.send("offer")
                self.assertEqual(await asyncio.wait_for(intake.recv(), 5), "offer")
                async with offerer_connect(f"{base}/full") as a, offerer_connect(f"{base}/full") as b:
                    for ws in (a, b):
                        await ws.send("offer")
                    await asyncio.sleep(0.3)
                    async with offerer_connect(f"{base}/full") as third:
                        await third.send("offer")
                        refused = await closed_with(third)
                    # The offer in flight and the two parked ones stay.
                    for ws in (flight, a, b):
                        with self.assertRaises(asyncio.TimeoutError):
                            await asyncio.wait_for(ws.recv(), 0.5)
                # Both paths are known: an answerer on a third path is refused at the handshake.
                with self.assertRaises(websockets.InvalidStatusCode) as status:
                    async with answerer_connect(f"{base}/third"):
                        pass
                return refused[:2], status.exception.status_code

        self.assertEqual(asyncio.run(run()), ((1013, "too many offers waiting on this path"), 503))
        relay.wait_log(r"refused with HTTP 503: too many paths", 5)

    def test_connections_per_address(self):
        relay, port = self.start_relay(connections_per_address=2)
        url = f"ws://127.0.0.1:{port}/p"

        def refused_at_once():
            with socket.create_connection(("127.0.0.1", port), 10) as sock:
                sock.sendall(upgrade_request().encode())
                try:
                    return sock.recv(100).startswith(b"HTTP/1.1 429 ")
                except ConnectionResetError:
                    return False

        async def run():
            async with offerer_connect(url), offerer_connect(url) as second:
                self.assertTrue(refused_at_once())
                await second.close()
                # The freed place is taken again (the relay notices the close at once).
                for _ in range(50):
                    try:
                        async with offerer_connect(url):
                            return True
                    except (websockets.InvalidHandshake, OSError, EOFError):
                        await asyncio.sleep(0.1)
                return False

        self.assertTrue(asyncio.run(run()))
        relay.wait_log(r"refused with HTTP 429: too many connections from this address", 5)


def netlab_toml(keys):
    import grenlow_run
    return grenlow_run.toml_lines(keys)


class InNamespaces(RelayCase):
    def setUp(self):
        super().setUp()
        import tunnel_lab
        if not tunnel_lab.can_use_netns():
            self.skipTest("network namespaces are not available (needs root and iproute2)")
        if not os.environ.get("GRENLOW_OFFER_BIN"):
            self.skipTest("GRENLOW_OFFER_BIN is not set")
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
