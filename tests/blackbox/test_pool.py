#!/usr/bin/python3
"""grenlow-pool, the real program, with grenlow-relay and real grenlow sessions.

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
import re
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))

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
        self.addCleanup(lambda: [p.stop() for p in self.processes])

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
