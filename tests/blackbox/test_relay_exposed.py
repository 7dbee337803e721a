#!/usr/bin/python3
"""grenlow-relay facing strangers, on loopback: what an unauthenticated client
can and cannot do to the answerers, and what the operator gets.

Descriptors (the soft limit raised to the hard one, a start refused when
`connections` cannot fit, accept errors that pause instead of spinning), late
answers that reach no other offerer, offers that neither create paths nor
crowd out answerers, per-address and per-prefix counting (127.0.0.0/8 gives
the many source addresses), refusals as HTTP statuses with Retry-After and
rate-limited log lines, failed authorizations locked out, TCP_NODELAY, bytes
sent before the handshake ended, the TLS policy, static files streamed, and
SIGHUP reloading the configuration and the certificate.

GRENLOW_RELAY_BIN names the relay (or GRENLOW_BIN, beside which it is built).
"""

import asyncio
import ctypes
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))

import netlab  # noqa: E402
import test_relay as tr  # noqa: E402

websockets = tr.websockets


def source(n):
    """The n-th loopback source address, 127.0.0.<n>."""
    return f"127.0.0.{n}"


def offerer_from(url, n, **kwargs):
    return websockets.connect(url, local_addr=(source(n), 0), max_size=None, open_timeout=10, close_timeout=2,
                              **kwargs)


def answerer_from(url, n, password=tr.PASSWORD, ssl_context=None):
    return websockets.connect(url, local_addr=(source(n), 0),
                              extra_headers=[("Authorization", tr.basic_authorization(tr.USER, password))],
                              ssl=ssl_context, max_size=None, open_timeout=10, close_timeout=2)


def raw_exchange(port, data, n=1, timeout=10):
    """Sends data from 127.0.0.<n> and gives everything the relay sends
    back until it closes (a reset after the reply counts as the close), or
    the head of a 101 reply (the connection is then a WebSocket)."""
    with socket.create_connection(("127.0.0.1", port), timeout, source_address=(source(n), 0)) as sock:
        sock.sendall(data)
        reply = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            reply += chunk
            if reply.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in reply:
                break
        return reply


def status_of(reply):
    """(status, headers) of a raw HTTP reply; (None, {}) for none."""
    if not reply:
        return None, {}
    head = reply.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in head[1:] if ":" in line)}
    return int(head[0].split()[1]), headers


def upgrade_request(path="/p", authorization=None):
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if authorization:
        lines.append(f"Authorization: {authorization}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def masked_text_frame(payload):
    mask = b"\x01\x02\x03\x04"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def soft_hard_nofile(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit")


def peer_socket_option(pid, local_port, level, option):
    """getsockopt on the relay's own socket whose peer is our local_port,
    through a duplicate taken with pidfd_getfd (Linux 5.6; needs ptrace
    rights over the relay, which its parent as root has)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
            if fd < 0:
                continue
            try:
                dup = socket.socket(fileno=fd)
                try:
                    if dup.type == socket.SOCK_STREAM and dup.getpeername()[1] == local_port:
                        return dup.getsockopt(level, option)
                except OSError:
                    pass
                finally:
                    dup.detach()
            finally:
                os.close(fd)
    finally:
        os.close(pidfd)
    raise AssertionError(f"no relay socket connected to port {local_port}")


class Exposed(tr.LoopbackCase):
    def start_relay(self, prefix=(), metrics_port_setting=False, trusted_proxy=False, **options):
        directory = tempfile.mkdtemp(dir=self.dir.name)
        config = tr.relay_config(directory, **options)
        if trusted_proxy:
            with open(config) as f:
                text = f.read()
            with open(config, "w") as f:
                f.write('trusted_proxies = ["127.0.0.1"]\n' + text)
        if metrics_port_setting:  # a top-level key: in front of the tables
            with open(config) as f:
                text = f.read()
            with open(config, "w") as f:
                f.write("metrics_port = 0\n" + text)
        relay = netlab.Process(list(prefix) + [tr.relay_binary(), config], "relay")
        self.processes.append(relay)
        relay.config = config
        return relay, tr.relay_port(relay)


class Descriptors(Exposed):
    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        relay, _ = self.start_relay(prefix=["prlimit", "--nofile=256:4096", "--"])
        self.assertEqual(soft_hard_nofile(relay.popen.pid), (4096, 4096))

    def test_a_start_is_refused_when_connections_do_not_fit(self):
        config = tr.relay_config(tempfile.mkdtemp(dir=self.dir.name), connections=1024)
        relay = netlab.Process(["prlimit", "--nofile=512:512", "--", tr.relay_binary(), config], "relay")
        self.processes.append(relay)
        self.assertEqual(relay.wait(20), 1, relay.log_text())
        self.assertTrue(relay.has_log(r"connections = 1024 needs \d+ file descriptors, the limit is 512"),
                        relay.log_text())


class LateAnswers(Exposed):
    def test_a_late_answer_reaches_no_other_offerer(self):
        relay, port = self.start_relay(in_flight_seconds=1)
        url = f"ws://127.0.0.1:{port}/late"

        async def run():
            async with tr.answerer_connect(url) as intake1:
                await asyncio.sleep(0.4)
                async with tr.offerer_connect(url) as first:
                    await first.send("offer-1")
                    self.assertEqual(await asyncio.wait_for(intake1.recv(), 5), "offer-1")
                    async with tr.answerer_connect(url) as intake2:
                        code, reason, _ = await tr.closed_with(first, 5)
                        self.assertEqual((code, reason), (1013, "no answer in time"))
                        async with tr.offerer_connect(url) as second:
                            await second.send("offer-2")
                            handed = asyncio.ensure_future(intake2.recv())
                            await asyncio.wait([handed], timeout=1.0)
                            # The first grenlow's answer comes now, too late.
                            async with tr.answerer_connect(url) as publisher1:
                                await publisher1.send("answer-1")
                                late = await tr.closed_with(publisher1, 5)
                            self.assertEqual(await asyncio.wait_for(handed, 5), "offer-2")
                            async with tr.answerer_connect(url) as publisher2:
                                await publisher2.send("answer-2")
                                got = await asyncio.wait_for(second.recv(), 5)
            return late[:2], got

        late, got = asyncio.run(run())
        self.assertEqual(got, "answer-2")
        self.assertEqual(late, (1008, "answer came too late"))
        relay.wait_log(r"info /late: paired, the answer \d+ ms after the offer", 5)
        with relay.lock:
            self.assertEqual(sum("paired" in line for line in relay.stderr), 1, "one line per pairing")


class Strangers(Exposed):
    def test_offers_need_an_answerer_on_their_path(self):
        relay, port = self.start_relay(paths=2)
        base = f"ws://127.0.0.1:{port}"

        async def run():
            refusals = []
            for i in range(4):  # offers on paths no answerer serves
                async with offerer_from(f"{base}/junk{i}", 20 + i) as offerer:
                    await offerer.send("junk")
                    refusals.append((await tr.closed_with(offerer, 5))[:2])
            # ...took no path: both answerer paths are still there.
            async with tr.answerer_connect(f"{base}/mine"), tr.answerer_connect(f"{base}/ours"):
                pass
            return refusals

        self.assertEqual(asyncio.run(run()), [(1013, "no answerer on this path")] * 4)

    def test_offers_per_address_and_the_paths_own_park(self):
        _, port = self.start_relay(offers_per_address=2, settle_ms=100)
        url = f"ws://127.0.0.1:{port}/quota"

        async def run():
            async with tr.answerer_connect(url) as intake:
                await asyncio.sleep(0.3)
                async with offerer_from(url, 30) as a, offerer_from(url, 30) as b, offerer_from(url, 30) as c, \
                        offerer_from(url, 31) as other:
                    await a.send("offer-a")  # in flight
                    self.assertEqual(await asyncio.wait_for(intake.recv(), 5), "offer-a")
                    await b.send("offer-b")  # parked
                    await c.send("offer-c")  # third from 127.0.0.30: over its quota
                    refused = (await tr.closed_with(c, 5))[:2]
                    await other.send("offer-other")  # another address still parks
                    for ws in (a, b, other):
                        with self.assertRaises(asyncio.TimeoutError):
                            await asyncio.wait_for(ws.recv(), 0.5)
                    return refused

        self.assertEqual(asyncio.run(run()), (1013, "too many offers from this address"))

    def test_offerers_cannot_take_the_answerers_room(self):
        relay, port = self.start_relay(connections=40)
        url = f"ws://127.0.0.1:{port}/room"

        async def run():
            offerers, refused = [], []
            for i in range(40):
                try:
                    offerers.append(await offerer_from(url, 40 + i // 10).__aenter__())
                except websockets.InvalidStatusCode as status:
                    refused.append(status.status_code)
            try:
                async with tr.answerer_connect(url) as answerer:
                    return len(offerers), refused, answerer.open
            finally:
                for ws in offerers:
                    await ws.close()

        count, refused, answerer_open = asyncio.run(run())
        self.assertTrue(answerer_open)
        self.assertEqual(count + len(refused), 40)
        self.assertGreater(len(refused), 0)
        self.assertEqual(set(refused), {503})


class Refusals(Exposed):
    def test_per_address_refusals_are_http_with_retry_after(self):
        relay, port = self.start_relay(connections_per_address=2, ipv4_prefix=24)
        url = f"ws://127.0.0.1:{port}/p"

        async def run():
            async with offerer_from(url, 50), offerer_from(url, 51):
                # 127.0.0.52 is in the same /24: refused; other /24s are not counted here.
                reply = raw_exchange(port, upgrade_request(), n=52)
                return status_of(reply)

        status, headers = asyncio.run(run())
        self.assertEqual(status, 429)
        self.assertIn("retry-after", headers)
        relay.wait_log(r"refused with HTTP 429: too many connections from this address", 5)

    def test_refusal_lines_are_rate_limited_and_cut(self):
        relay, port = self.start_relay(connections_per_address=1)
        long_path = "/" + "x" * 15000
        url = f"ws://127.0.0.1:{port}/p"

        async def run():
            async with offerer_from(url, 60):
                for _ in range(100):
                    raw_exchange(port, upgrade_request(long_path), n=60)
        asyncio.run(run())
        time.sleep(0.5)
        with relay.lock:
            lines = [line for line in relay.stderr if "refused" in line]
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 4, "\n".join(line[:200] for line in lines))
        self.assertTrue(all(len(line) < 400 for line in lines), max(len(line) for line in lines))

    def test_failed_authorizations_lock_the_address_out(self):
        relay, port = self.start_relay()
        statuses = [status_of(raw_exchange(port, upgrade_request(
            authorization=tr.basic_authorization(tr.USER, f"guess {i}")), n=70))[0] for i in range(12)]
        self.assertEqual(statuses[:5], [401] * 5)
        self.assertEqual(set(statuses[5:]), {429})
        right = tr.basic_authorization(tr.USER, tr.PASSWORD)
        locked, headers = status_of(raw_exchange(port, upgrade_request(authorization=right), n=70))
        elsewhere, _ = status_of(raw_exchange(port, upgrade_request(authorization=right), n=71))
        self.assertEqual((locked, elsewhere), (429, 101))
        self.assertIn("retry-after", headers)

    def test_offerer_token_guesses_lock_out_too(self):
        _, port = self.start_relay(offerer_token=True)
        for i in range(5):
            with self.subTest(guess=i):
                code, reason = asyncio.run(tr.refusal(f"ws://127.0.0.1:{port}/p?token=guess{i}", None))
                self.assertEqual((code, reason), (1008, "relay token refused"))
        status, _ = status_of(raw_exchange(port, upgrade_request("/p?token=guess5")))
        self.assertEqual(status, 429)

    def test_new_connections_per_second_per_address(self):
        _, port = self.start_relay()
        statuses = [status_of(raw_exchange(port, tr.request("GET", "/").encode(), n=80))[0] for _ in range(200)]
        self.assertIn(426, statuses)
        self.assertIn(429, statuses)
        self.assertEqual(status_of(raw_exchange(port, tr.request("GET", "/").encode(), n=81))[0], 426)


class Wire(Exposed):
    def test_bytes_sent_before_the_handshake_ended_are_refused(self):
        _, port = self.start_relay()
        reply = raw_exchange(port, upgrade_request() + masked_text_frame(b"\xff\xfe early"))
        self.assertEqual(status_of(reply)[0], 400)

    def test_connections_have_tcp_nodelay(self):
        relay, port = self.start_relay()
        with socket.create_connection(("127.0.0.1", port), 10) as sock:
            sock.sendall(tr.request("GET", "/")[:-2].encode())  # held open: the request is not finished
            time.sleep(0.3)
            self.assertNotEqual(peer_socket_option(relay.popen.pid, sock.getsockname()[1], socket.IPPROTO_TCP,
                                                   socket.TCP_NODELAY), 0)


def rsa_tls_files(directory):
    """A self-signed RSA certificate (static-RSA suites need an RSA key)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "rsa.pem"), os.path.join(directory, "rsa.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, timeout=60, capture_output=True)
    return cert, key


def tls_handshake(port, configure):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    configure(context)
    try:
        with socket.create_connection(("127.0.0.1", port), 10) as sock, \
                context.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
            return tls.cipher()[0]
    except (ssl.SSLError, ConnectionResetError):
        return None


class Tls(Exposed):
    def setUp(self):
        super().setUp()
        self.cert, self.key = rsa_tls_files(os.path.join(self.dir.name, "tls"))

    def test_only_forward_secret_suites_by_default(self):
        _, port = self.start_relay(settings={"certificate": self.cert, "private_key": self.key})

        def tls12(ciphers):
            def configure(context):
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(ciphers)
            return configure
        cases = [("static RSA", tls12("AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256"), None),
                 ("ECDHE", tls12("ECDHE-RSA-AES128-GCM-SHA256"), "ECDHE-RSA-AES128-GCM-SHA256")]
        for name, configure, expected in cases:
            with self.subTest(name):
                self.assertEqual(tls_handshake(port, configure), expected)

        def tls11(context):
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
            context.set_ciphers("ALL:@SECLEVEL=0")
        self.assertIsNone(tls_handshake(port, tls11))

    def test_the_tls_policy_keys(self):
        _, port = self.start_relay(settings={"certificate": self.cert, "private_key": self.key,
                                             "tls_min_version": "1.3"})

        def tls12(context):
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.assertIsNone(tls_handshake(port, tls12))
        self.assertIsNotNone(tls_handshake(port, lambda context: None))


class Static(Exposed):
    def test_large_files_are_streamed_not_held_whole(self):
        www = os.path.join(self.dir.name, "www")
        os.makedirs(www)
        size = 16 * 1024 * 1024
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024) * 16)
        relay, port = self.start_relay(settings={"static_dir": www})
        pid = relay.popen.pid
        before = rss_kib(pid)
        readers = []
        try:
            for i in range(16):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(10)
                sock.bind((source(90 + i % 4), 0))
                sock.connect(("127.0.0.1", port))
                sock.sendall(tr.request("GET", "/big.bin").encode())
                readers.append(sock)
            time.sleep(1.5)
            grown = rss_kib(pid) - before
            # Read whole, 16 readers hold 256 MiB; streamed, a few chunks each.
            self.assertLess(grown, 64 * 1024, f"{grown} KiB more")
            # Streaming still delivers the whole file.
            got = b""
            readers[0].settimeout(20)
            while True:
                chunk = readers[0].recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(len(got.partition(b"\r\n\r\n")[2]), size)
        finally:
            for sock in readers:
                sock.close()


class Operations(Exposed):
    def test_metrics_and_health_on_their_own_listener(self):
        relay, port = self.start_relay(settings={"metrics_address": "127.0.0.1"}, metrics_port_setting=True)
        when = relay.wait_log(r"metrics on http://127\.0\.0\.1:\d+/metrics", 10)
        with relay.lock:
            metrics_port = int(re.search(r"metrics on http://127\.0\.0\.1:(\d+)/", "\n".join(relay.stderr)).group(1))
        self.assertTrue(when)
        url = f"ws://127.0.0.1:{port}/m"

        async def traffic():
            async with tr.offerer_connect(f"ws://127.0.0.1:{port}/nobody") as stray:
                await stray.send("offer")
                await tr.closed_with(stray, 5)
            async with tr.answerer_connect(url), tr.answerer_connect(url) as intake:  # the youngest gets it
                await asyncio.sleep(0.4)
                async with tr.offerer_connect(url) as offerer:
                    await offerer.send("offer")
                    await asyncio.wait_for(intake.recv(), 5)
                    async with tr.answerer_connect(url) as publisher:
                        await publisher.send("answer")
                        await asyncio.wait_for(offerer.recv(), 5)
                # One answerer still waits on /m.
                return tr.http_get(metrics_port, tr.request("GET", "/metrics"))
        status, headers, body = asyncio.run(traffic())
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        text = body.decode()
        for line in ["grenlow_relay_pairings_total 1\n",
                     'grenlow_relay_refusals_total{reason="no answerer on this path"} 1\n',
                     'grenlow_relay_answerers_waiting{path="/m"} 1\n',
                     'grenlow_relay_handshake_seconds_count 1\n']:
            self.assertIn(line, text)
        self.assertRegex(text, r'grenlow_relay_connections\{kind="answerer"\} [12]\n')
        self.assertEqual(tr.http_get(metrics_port, tr.request("GET", "/health"))[::2], (200, b"ok\n"))
        self.assertEqual(tr.http_get(metrics_port, tr.request("GET", "/other"))[0], 404)
        # The relay's own port serves no metrics.
        self.assertEqual(tr.http_get(port, tr.request("GET", "/metrics"))[0], 426)


class Proxy(Exposed):
    def test_a_trusted_proxy_counts_its_clients_apart(self):
        relay, port = self.start_relay(connections_per_address=2, trusted_proxy=True)
        url = f"ws://127.0.0.1:{port}/p"

        def via(client, n=1):
            return websockets.connect(url, local_addr=(source(n), 0), extra_headers=[("X-Forwarded-For", client)],
                                      max_size=None, open_timeout=10, close_timeout=2)

        async def run():
            async with via("203.0.113.1"), via("198.51.100.9, 203.0.113.1"):
                # The proxy's third connection for that client is refused, another client's is not.
                with self.assertRaises(websockets.InvalidStatusCode) as refused:
                    async with via("203.0.113.1"):
                        pass
                async with via("203.0.113.2"):
                    pass
                # A peer that is not a trusted proxy: its header counts for nothing.
                async with via("203.0.113.3", n=5), via("203.0.113.4", n=5):
                    with self.assertRaises(websockets.InvalidStatusCode) as untrusted:
                        async with via("203.0.113.5", n=5):
                            pass
                return refused.exception.status_code, untrusted.exception.status_code

        self.assertEqual(asyncio.run(run()), (429, 429))
        relay.wait_log(r"203\.0\.113\.1 \(via 127\.0\.0\.1\) #\d+ /p: refused with HTTP 429", 5)


class Reload(Exposed):
    def test_sighup_reloads_the_configuration_and_keeps_the_old_on_a_bad_file(self):
        relay, port = self.start_relay()
        url = f"ws://127.0.0.1:{port}/reload"

        def connects(password):
            async def attempt():
                try:
                    async with answerer_from(url, 100, password):
                        return True
                except websockets.InvalidStatusCode:
                    return False
            return asyncio.run(attempt())

        async def hold_open():
            return await answerer_from(url, 101).__aenter__()
        loop = asyncio.new_event_loop()
        held = loop.run_until_complete(hold_open())
        try:
            with open(relay.config) as f:
                text = f.read()
            with open(relay.config, "w") as f:
                f.write(text.replace(tr.sha(tr.PASSWORD), tr.sha("new password")))
            relay.signal(signal.SIGHUP)
            relay.wait_log(r"configuration reloaded", 5)
            self.assertEqual((connects("new password"), connects(tr.PASSWORD)), (True, False))
            with open(relay.config, "w") as f:
                f.write("this is [not toml\n")
            relay.signal(signal.SIGHUP)
            relay.wait_log(r"reloading the configuration failed, keeping the old one: .*TOML parse error", 5)
            self.assertTrue(connects("new password"))
            self.assertTrue(held.open, "a connection from before the reload stays")
        finally:
            loop.run_until_complete(held.close())
            loop.close()
        self.assertIsNone(relay.popen.poll())

    def test_sighup_takes_a_new_certificate(self):
        import ws_relay
        first = ws_relay.make_tls_files(os.path.join(self.dir.name, "one"), ["127.0.0.1"])
        second = ws_relay.make_tls_files(os.path.join(self.dir.name, "two"), ["127.0.0.1"])
        cert = os.path.join(self.dir.name, "cert.pem")
        key = os.path.join(self.dir.name, "key.pem")

        def install(files):
            for source_path, target in ((files[1], cert), (files[2], key)):
                with open(source_path, "rb") as f, open(target + ".new", "wb") as out:
                    out.write(f.read())
                os.replace(target + ".new", target)
        install(first)
        relay, port = self.start_relay(settings={"certificate": cert, "private_key": key})

        def trusted_by(ca):
            context = ssl.create_default_context(cafile=ca)
            try:
                with socket.create_connection(("127.0.0.1", port), 10) as sock, \
                        context.wrap_socket(sock, server_hostname="127.0.0.1"):
                    return True
            except ssl.SSLError:
                return False
        self.assertTrue(trusted_by(first[0]))
        install(second)
        relay.signal(signal.SIGHUP)
        relay.wait_log(r"configuration reloaded", 5)
        self.assertEqual((trusted_by(second[0]), trusted_by(first[0])), (True, False))


if __name__ == "__main__":
    unittest.main()
