#!/usr/bin/python3
"""Sessions set up through a relay and a pool on one path: N grenlow-offer
--relay peers start at once in one network namespace, the relay and a
grenlow-pool (Waiting K, MaxSessions N) with a UDP echo in another; each
peer's time from its start to the first datagram echoed back through its
tunnel, and the rate at which the sessions came up. Root only.

    bench/pool_setup.py build/release [--sessions 16] [--waiting 4]
"""
import argparse
import hashlib
import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
for folder in ("interop", "e2e", "blackbox"):
    sys.path.insert(0, os.path.join(REPO, "tests", folder))

import tunnel_lab  # noqa: E402

PSK = "bench key"
USER, PASSWORD = "grenlow", "bench password"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--sessions", type=int, default=16)
    p.add_argument("--waiting", type=int, default=4)
    a = p.parse_args()
    bins = os.path.join(os.path.abspath(a.build), "src/bin")
    os.environ["GRENLOW_BIN"] = os.path.join(bins, "grenlow/grenlow")
    t = tunnel_lab.Tunnel("pbn", "66.7")
    work = tempfile.TemporaryDirectory()
    try:
        addresses = {t.tool_ns: "10.66.7.1", t.remote_ns: "10.66.7.2"}
        echo = t.start_echo()
        relay_cfg = os.path.join(work.name, "relay.toml")
        with open(relay_cfg, "w") as f:
            f.write(f'address = "{addresses[t.tool_ns]}"\nport = 0\n[limits]\n'
                    f"parked_offers_per_path = {a.sessions + 8}\nparked_offer_seconds = 120\n"
                    f"connections_per_address = {4 * a.sessions + 16}\n"
                    f'[[answerer]]\nuser = "{USER}"\npassword_sha256 = "{hashlib.sha256(PASSWORD.encode()).hexdigest()}"\n')
        relay = t.lab.spawn(t.tool_ns, [os.path.join(bins, "grenlow-relay/grenlow-relay"), relay_cfg], "relay")
        relay.wait_log(r"listening on ws://", 20)
        with relay.lock:
            port = next(int(m.group(1)) for line in relay.stderr if (m := re.search(r":(\d+)/$", line)))
        url = f"ws://{addresses[t.tool_ns]}:{port}/bench"
        pool_cfg = os.path.join(work.name, "pool.toml")
        with open(pool_cfg, "w") as f:
            f.write(f'Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\nPort = "{echo.port}"\n'
                    f'ICEServers = []\nPublish = true\nPublishType = "ws"\nPublishEndpoint = "{url}"\n'
                    f'PublishAuthUser = "{USER}"\nPublishAuthPass = "{PASSWORD}"\nPeerAuthType = "PSK"\n'
                    f'PeerPSK = "{PSK}"\nTimeoutCountMax = 120\n[Pool]\nWaiting = {a.waiting}\n'
                    f"MaxSessions = {a.sessions}\n")
        pool = t.lab.spawn(t.tool_ns, [os.path.join(bins, "grenlow-pool/grenlow-pool"), "--grenlow",
                                       os.environ["GRENLOW_BIN"], pool_cfg], "pool")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(f"/proc/{pool.popen.pid}/task/{pool.popen.pid}/children") as f:
                if len(f.read().split()) >= a.waiting:
                    break
            time.sleep(0.05)
        time.sleep(0.5)

        results = [None] * a.sessions

        def one(i):
            bridge = tunnel_lab.free_port(t.remote_ns)
            client = tunnel_lab.socket_in_namespace(t.remote_ns)
            client.bind(("127.0.0.1", 0))
            client.connect(("127.0.0.1", bridge))
            client.settimeout(0.05)
            start = time.monotonic()
            t.lab.spawn(t.remote_ns, [os.path.join(bins, "grenlow-offer/grenlow-offer"), "--relay", url,
                                      "--listen", f"127.0.0.1:{bridge}", "--timeout", "120", "--log", "warn"],
                        f"offer{i}", env={"GRENLOW_PSK": PSK})
            while time.monotonic() - start < 120:
                try:
                    client.send(b"probe %d" % i)
                    if client.recv(100) == b"probe %d" % i:
                        results[i] = (start, time.monotonic())
                        break
                except (socket.timeout, ConnectionRefusedError):
                    pass
            client.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(a.sessions)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(150)
        done = [r for r in results if r]
        times = sorted(end - start for start, end in done)
        span = max(end for _, end in done) - min(start for start, _ in done)
        p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
        print(f"{len(done)} of {a.sessions} sessions up through the relay and a pool (Waiting {a.waiting}) "
              f"in {span:.2f} s: {len(done) / span:.1f} sessions/s; start to first echo p50 "
              f"{statistics.median(times):.2f} s, p99 {p99:.2f} s")
        return 0 if len(done) == a.sessions else 1
    finally:
        t.close()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
