#!/usr/bin/python3
"""grenlow-pool, the real program, with grenlow-relay and real grenlow sessions.

In network namespaces (tests/e2e/tunnel_lab.py): 16 grenlow-offer --relay
peers arrive at once on one path of a pool (4 waiting, at most 16): each gets
a channel, its datagrams reach the service from a source port of its own and
only its own replies come back, and a 17th is refused; grenlow-offer
--per-flow carries four local clients at once (a resolver's four source
ports), each through its own session, nothing lost and no reply crossed.

On loopback: an idle pool of 4 waiting sessions writes nothing at the default
log filter and restarts nothing, though the relay closes idle intakes every
few seconds (GRENLOW_POOL_IDLE_SECONDS sets how long; `make test-pool-idle`
runs 300 s); a session that crashes is replaced and touches no other; SIGTERM
ends every session and then the pool with status 0; sessions that fail at
once (no relay) are started again with a back-off, not in a loop; an offer
taken by a session makes the pool start another before that session ends.

GRENLOW_BIN names grenlow, GRENLOW_POOL_BIN the pool and GRENLOW_RELAY_BIN
the relay (default: beside grenlow's build folder).
"""

import asyncio
import os
import socket
import threading
import re
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import envelope_reference as envelope  # noqa: E402
import netlab  # noqa: E402
from grenlow_run import toml_lines  # noqa: E402
from test_relay import PASSWORD, PSK, USER, relay_binary, relay_config, relay_port  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None


def pool_binary():
    path = os.environ.get("GRENLOW_POOL_BIN")
    if not path and os.environ.get("GRENLOW_BIN"):
        path = os.path.join(os.path.dirname(os.path.dirname(os.environ["GRENLOW_BIN"])), "grenlow-pool",
                            "grenlow-pool")
    return path if path and os.access(path, os.X_OK) else None


def pool_config(directory, url, waiting=4, sessions=16, echo_port=9, **extra):
    keys = {"Type": "UDP", "WebRTCMode": "Accept", "Address": "127.0.0.1", "Port": str(echo_port),
            "ICEServers": [], "Publish": True, "PublishType": "ws", "PublishEndpoint": url,
            "PublishAuthUser": USER, "PublishAuthPass": PASSWORD, "PeerAuthType": "PSK", "PeerPSK": PSK,
            "TimeoutCountMax": 5}
    keys.update(extra)
    path = os.path.join(directory, "pool.toml")
    with open(path, "w") as f:
        f.write("\n".join(toml_lines(keys) + ["[Pool]", f"Waiting = {waiting}", f"MaxSessions = {sessions}"]) + "\n")
    return path


def children(pid):
    """The process ids of pid's children (Linux)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return {int(p) for p in f.read().split()}
    except FileNotFoundError:
        return set()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not within {timeout} s: {what}")


def without_log_filter():
    """The environment with no GRENLOW_LOG: the default filter (errors only)."""
    return {k: v for k, v in os.environ.items() if k != "GRENLOW_LOG"}


class PoolCase(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("GRENLOW_BIN"):
            self.skipTest("GRENLOW_BIN is not set")
        if pool_binary() is None:
            self.skipTest("grenlow-pool not found (GRENLOW_POOL_BIN)")
        if relay_binary() is None:
            self.skipTest("grenlow-relay not found (GRENLOW_RELAY_BIN)")
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.processes = []
        self.addCleanup(self.no_sanitizer_report)
        self.addCleanup(lambda: [p.stop() for p in self.processes])

    def no_sanitizer_report(self):
        """Sessions log to the pool's standard error: a report from any of
        them, the pool or an offerer fails the test."""
        lab = getattr(getattr(self, "t", None), "lab", None)
        for process in self.processes + (lab.processes if lab else []):
            with process.lock:
                text = "\n".join(process.stderr)
            if "Sanitizer" in text or "runtime error:" in text:
                raise AssertionError(f"{process.name}: sanitizer report\n{text[-4000:]}")

    def start_relay(self, **limits):
        relay = netlab.Process([relay_binary(), relay_config(tempfile.mkdtemp(dir=self.dir.name), **limits)], "relay")
        self.processes.append(relay)
        return relay, relay_port(relay)

    def start_pool(self, url, env=None, **keys):
        config = pool_config(tempfile.mkdtemp(dir=self.dir.name), url, **keys)
        pool = netlab.Process([pool_binary(), "--grenlow", os.environ["GRENLOW_BIN"], config], "pool", env=env)
        self.processes.append(pool)
        return pool


class OnLoopback(PoolCase):
    def test_an_idle_pool_is_quiet_and_restarts_nothing(self):
        seconds = float(os.environ.get("GRENLOW_POOL_IDLE_SECONDS", "20"))
        # The relay closes an idle intake after 5 s: each session connects again.
        relay, port = self.start_relay(idle_seconds=5)
        env = without_log_filter()
        pool = netlab.Process([pool_binary(), "--grenlow", os.environ["GRENLOW_BIN"],
                               pool_config(self.dir.name, f"ws://127.0.0.1:{port}/idle")], "pool", env=env)
        pool.popen.env = env
        self.processes.append(pool)
        sessions = wait_for(lambda: len(children(pool.popen.pid)) == 4 and children(pool.popen.pid), 10,
                            "4 sessions")
        time.sleep(seconds)
        self.assertEqual(children(pool.popen.pid), sessions, "the same 4 sessions, none restarted")
        self.assertEqual(pool.popen.poll(), None)
        with pool.lock:
            self.assertEqual(pool.stderr, [], "nothing at the default filter")

    def test_a_crash_touches_no_other_session_and_sigterm_ends_them_all(self):
        _, port = self.start_relay()
        pool = self.start_pool(f"ws://127.0.0.1:{port}/crash", env={"GRENLOW_LOG": "pool=info"})
        first = wait_for(lambda: len(children(pool.popen.pid)) == 4 and children(pool.popen.pid), 10, "4 sessions")
        victim = sorted(first)[0]
        os.kill(victim, signal.SIGKILL)
        now = wait_for(lambda: (c := children(pool.popen.pid)) and victim not in c and len(c) == 4 and c, 10,
                       "a replacement")
        self.assertEqual(first - {victim}, now & first, "the other three go on")
        pool.wait_log(rf"session {victim} ended by signal 9", 5)

        os.kill(pool.popen.pid, signal.SIGTERM)
        self.assertEqual(pool.wait(10), 0, pool.log_text())
        for pid in now:
            self.assertFalse(alive(pid), f"session {pid} outlived the pool")
            # A session started just now may not have taken over SIGTERM yet:
            # the default action ends it, as cleanly.
            self.assertTrue(pool.has_log(rf"session {pid} ended (with status 0|by signal 15)"), pool.log_text())

    def test_sessions_end_with_a_killed_pool(self):
        # No session may wait on the relay for a pool that is gone.
        _, port = self.start_relay()
        pool = self.start_pool(f"ws://127.0.0.1:{port}/orphans")
        sessions = wait_for(lambda: len(children(pool.popen.pid)) == 4 and children(pool.popen.pid), 10,
                            "4 sessions")
        os.kill(pool.popen.pid, signal.SIGKILL)
        pool.popen.wait(10)
        wait_for(lambda: not any(alive(pid) for pid in sessions), 10, "every session ended")

    def test_sessions_failing_at_once_are_restarted_with_a_back_off(self):
        _, port = self.start_relay()
        free = port + 1 if port < 65535 else port - 1
        pool = self.start_pool(f"ws://127.0.0.1:{free}/nobody", env={"GRENLOW_LOG": "pool=info"})
        time.sleep(5)
        with pool.lock:
            starts = len([line for line in pool.stderr if re.search(r"session \d+ started", line)])
        # 4 at first, then one probe per pause (0.5 s doubled per failure):
        # a loop without the back-off would start hundreds.
        self.assertGreaterEqual(starts, 4)
        self.assertLessEqual(starts, 8, pool.log_text())
        self.assertTrue(pool.has_log(r"sessions end before any offer: next start in \d+ ms"))

    @unittest.skipIf(websockets is None, "python3-websockets is not installed")
    def test_an_offer_starts_another_session_at_once(self):
        # A session that has its offer keeps running (it is building its
        # answer, or forwarding); the pool starts a fifth to keep 4 waiting.
        # Here the offer is sealed with a wrong key, so the session ends at
        # once: the pool must have started the replacement on the "offer"
        # line, which it logs before the session's end.
        _, port = self.start_relay()
        url = f"ws://127.0.0.1:{port}/offers"
        pool = self.start_pool(url, env={"GRENLOW_LOG": "pool=info"}, waiting=2, sessions=3)
        wait_for(lambda: len(children(pool.popen.pid)) == 2, 10, "2 sessions")
        time.sleep(0.5)  # past the relay's settle time

        async def offer():
            async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
                await ws.send(envelope.seal("not the key", "offer", envelope.now_micros()))
                try:
                    await asyncio.wait_for(ws.recv(), 5)
                except (websockets.ConnectionClosed, asyncio.TimeoutError):
                    pass
        asyncio.run(offer())
        received = pool.wait_log(r"session (\d+) received its offer", 10)
        with pool.lock:
            line = next(l for l in pool.stderr if "received its offer" in l)
        pid = re.search(r"session (\d+) received", line).group(1)
        ended = pool.wait_log(rf"session {pid} ended with status 1", 10)
        with pool.lock:
            starts = [when for l, when in zip(pool.stderr, pool.stderr_times) if "started" in l]
        self.assertEqual(len(starts), 3, pool.log_text())
        self.assertLessEqual(received, starts[2])
        self.assertLessEqual(starts[2], ended, "started on the offer, before the session ended")


class RecordingEcho:
    """The service behind the pool: echoes every datagram and keeps (payload,
    source port) of each."""

    def __init__(self, tunnel_lab, ns):
        self.sock = tunnel_lab.socket_in_namespace(ns)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.seen.append((data, peer[1]))
            self.sock.sendto(data, peer)

    def ports_by_client(self):
        """{client tag: set of source ports its datagrams came from}."""
        with self.lock:
            seen = list(self.seen)
        ports = {}
        for data, port in seen:
            ports.setdefault(data.split(b" ")[0], set()).add(port)
        return ports

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class InNamespaces(PoolCase):
    SUBNET = "64.7"

    def setUp(self):
        super().setUp()
        import tunnel_lab
        if not tunnel_lab.can_use_netns():
            self.skipTest("network namespaces are not available (needs root and iproute2)")
        if not os.environ.get("GRENLOW_OFFER_BIN"):
            self.skipTest("GRENLOW_OFFER_BIN is not set")
        self.tl = tunnel_lab
        self.t = tunnel_lab.Tunnel("pol", self.SUBNET)
        self.addCleanup(self.t.close)
        self.echo = RecordingEcho(tunnel_lab, self.t.tool_ns)
        self.addCleanup(self.echo.close)
        # The relay listens on the tool namespace's link address, so the
        # offerers in the remote namespace reach it. Today's relay parks 8
        # offers per path; 16 at once need room for all.
        address = f"10.{self.SUBNET}.1"
        config = os.path.join(self.dir.name, "relay.toml")
        with open(config, "w") as f:
            f.write("\n".join([f'address = "{address}"', "port = 0", "[limits]", "parked_offers_per_path = 32",
                               "parked_offer_seconds = 8", "in_flight_seconds = 5",
                               "connections_per_address = 64",
                               # Every offerer comes from one address here.
                               "offers_per_address = 64", "offers_per_second = 100",
                               "connections_per_second = 200",
                               "[[answerer]]", f'user = "{USER}"',
                               f'password_sha256 = "{__import__("hashlib").sha256(PASSWORD.encode()).hexdigest()}"'])
                    + "\n")
        self.relay = self.t.lab.spawn(self.t.tool_ns, [relay_binary(), config], "relay")
        self.relay.wait_log(r"listening on ws://", 20)
        with self.relay.lock:
            port = next(int(m.group(1)) for line in self.relay.stderr
                        if (m := re.search(r"listening on ws://[\d.]+:(\d+)/", line)))
        self.url = f"ws://{address}:{port}/game"
        pool_cfg = pool_config(self.dir.name, self.url, waiting=4, sessions=16, echo_port=self.echo.port,
                               TimeoutCountMax=60)
        self.pool = self.t.lab.spawn(self.t.tool_ns, [pool_binary(), "--grenlow", os.environ["GRENLOW_BIN"], pool_cfg],
                                     "pool", env={"GRENLOW_LOG": "pool=info", "GRENLOW_LOG_STYLE": "never"})
        wait_for(lambda: len(children(self.pool.popen.pid)) == 4, 10, "4 waiting sessions")
        time.sleep(0.5)  # past the relay's settle time

    def offerer(self, name, *extra):
        port = self.tl.free_port(self.t.remote_ns)
        peer = self.t.lab.spawn(self.t.remote_ns, [netlab.offer_peer_binary(), "--relay", self.url,
                                                   "--listen", f"127.0.0.1:{port}", "--timeout", "40", *extra],
                                name, env={"GRENLOW_PSK": PSK})
        return peer, port

    def client(self, port):
        sock = self.tl.socket_in_namespace(self.t.remote_ns)
        sock.bind(("127.0.0.1", 0))
        sock.connect(("127.0.0.1", port))
        sock.settimeout(0.2)
        self.addCleanup(sock.close)
        return sock

    def exchange(self, clients, count, seconds):
        """Each client sends `count` tagged datagrams at once, then again every
        half second what has not come back; gives {tag: set of replies}."""
        replies = {tag: set() for tag in clients}
        wanted = {tag: {f"{tag.decode()} {n}".encode() for n in range(count)} for tag in clients}
        deadline = time.monotonic() + seconds
        last_send = 0
        while time.monotonic() < deadline and any(replies[t] != wanted[t] for t in clients):
            if time.monotonic() - last_send > 0.5:
                last_send = time.monotonic()
                for tag, sock in clients.items():
                    for payload in sorted(wanted[tag] - replies[tag]):
                        try:
                            sock.send(payload)
                        except ConnectionRefusedError:
                            pass  # the peer's port is not bound yet
            for tag, sock in clients.items():
                try:
                    while True:
                        replies[tag].add(sock.recv(70000))
                except (socket.timeout, BlockingIOError, ConnectionRefusedError):
                    pass
        return replies, wanted

    def test_sixteen_offerers_at_once_and_a_seventeenth_refused(self):
        peers = [self.offerer(f"offer{i}") for i in range(16)]
        clients = {f"c{i:02d}".encode(): self.client(port) for i, (_, port) in enumerate(peers)}
        replies, wanted = self.exchange(clients, 3, 60)
        log = self.pool.log_text() + "\n" + self.relay.log_text()
        for tag in clients:
            self.assertEqual(replies[tag], wanted[tag], f"{tag}: only its own replies, all of them\n{log}")
        ports = self.echo.ports_by_client()
        self.assertEqual(len(ports), 16)
        for tag, seen in ports.items():
            self.assertEqual(len(seen), 1, f"{tag} came from one source port")
        self.assertEqual(len(set().union(*ports.values())), 16, "a source port of its own per session")
        self.assertEqual(len(children(self.pool.popen.pid)), 16, "at most 16 sessions")

        late, _ = self.offerer("offer17")
        self.assertEqual(late.wait(30), 1, late.log_text())
        self.assertTrue(late.has_log(r"WS: the relay refused the offer: closed with \d+"), late.log_text())

    @unittest.skipIf(websockets is None, "python3-websockets is not installed")
    def test_a_wrong_key_is_refused_and_the_next_offer_pairs(self):
        # The session that took the offer closes its intake with 4001, and
        # the relay passes that on at once (without names it would wait out
        # in_flight_seconds, 5 here).
        def relay_socket():
            sock = self.tl.socket_in_namespace(self.t.tool_ns, socket.SOCK_STREAM)
            sock.settimeout(10)
            sock.connect((self.url.split("/")[2].split(":")[0], int(self.url.split(":")[2].split("/")[0])))
            sock.setblocking(False)
            return sock

        async def wrong_key():
            started = time.monotonic()
            async with websockets.connect(self.url, sock=relay_socket(), open_timeout=10, close_timeout=2) as ws:
                await ws.send(envelope.seal("not the key", "offer", envelope.now_micros()))
                try:
                    message = await asyncio.wait_for(ws.recv(), 15)
                except websockets.ConnectionClosed as closed:
                    return closed.code, time.monotonic() - started
            raise AssertionError(f"an answer to a wrong key: {message[:80]!r}")

        code, seconds = asyncio.run(wrong_key())
        self.assertEqual(code, 4001, "refused as such, not answered nor timed out")
        self.assertLess(seconds, 2)
        self.pool.wait_log(r"session \d+ ended with status 1", 10)
        peer, port = self.offerer("after")
        replies, wanted = self.exchange({b"after": self.client(port)}, 3, 30)
        self.assertEqual(replies, wanted, peer.log_text())

    def test_per_flow_carries_four_clients_at_once_each_its_own(self):
        peer, port = self.offerer("per-flow", "--per-flow", "--max-flows", "4", "--flow-idle", "30")
        time.sleep(0.3)
        clients = {f"f{i}".encode(): self.client(port) for i in range(4)}
        # The first datagrams go out before any session is up: kept, not lost.
        replies, wanted = self.exchange(clients, 10, 40)
        for tag in clients:
            self.assertEqual(replies[tag], wanted[tag], f"{tag}\n{peer.log_text()}\n{self.pool.log_text()}")
        ports = self.echo.ports_by_client()
        self.assertEqual(len(set().union(*ports.values())), 4, "one session, one source port, per client")
        self.assertEqual(len(re.findall(r"received its offer", self.pool.log_text())), 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
