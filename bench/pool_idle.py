#!/usr/bin/python3
"""Idle cost of a grenlow pool: a relay on loopback and grenlow-pool with
Waiting sessions on one path, no offers; CPU time (user + system, from
/proc/<pid>/stat) and private memory (Private_* of /proc/<pid>/smaps_rollup)
of the pool and of each waiting session over a period.

    bench/pool_idle.py build/release [--waiting 4] [--seconds 60]
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_"):
                total += int(line.split()[1])
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--waiting", type=int, default=4)
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    bins = os.path.join(a.build, "src/bin")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "relay.toml"), "w") as f:
            f.write('address = "127.0.0.1"\nport = 0\n[[answerer]]\nuser = "u"\n'
                    f'password_sha256 = "{hashlib.sha256(b"p").hexdigest()}"\n')
        relay = subprocess.Popen([os.path.join(bins, "grenlow-relay/grenlow-relay"), os.path.join(d, "relay.toml")],
                                 stderr=subprocess.PIPE, text=True)
        port = None
        for line in relay.stderr:
            m = re.search(r"listening on ws://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        with open(os.path.join(d, "pool.toml"), "w") as f:
            f.write('Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\nPort = "9"\nICEServers = []\n'
                    f'Publish = true\nPublishType = "ws"\nPublishEndpoint = "ws://127.0.0.1:{port}/idle"\n'
                    'PublishAuthUser = "u"\nPublishAuthPass = "p"\nPeerAuthType = "PSK"\nPeerPSK = "k"\n'
                    f"[Pool]\nWaiting = {a.waiting}\n")
        env = {k: v for k, v in os.environ.items() if k != "GRENLOW_LOG"}
        pool = subprocess.Popen([os.path.join(bins, "grenlow-pool/grenlow-pool"), "--grenlow",
                                 os.path.join(bins, "grenlow/grenlow"), os.path.join(d, "pool.toml")], env=env)
        try:
            time.sleep(5)
            with open(f"/proc/{pool.pid}/task/{pool.pid}/children") as f:
                sessions = [int(x) for x in f.read().split()]
            pids = [pool.pid] + sessions
            before = {pid: cpu_seconds(pid) for pid in pids}
            time.sleep(a.seconds)
            used = {pid: cpu_seconds(pid) - before[pid] for pid in pids}
            memory = {pid: private_kib(pid) for pid in pids}
        finally:
            pool.terminate()
            pool.wait(10)
            relay.terminate()
            relay.wait(10)
    per_session = [used[pid] / a.seconds * 100 for pid in sessions]
    print(f"{len(sessions)} waiting sessions over {a.seconds:.0f} s")
    print(f"pool: CPU {used[pool.pid] / a.seconds * 100:.3f} %, private memory {memory[pool.pid] / 1024:.1f} MiB")
    print(f"per waiting session: CPU {sum(per_session) / len(per_session):.3f} % (max {max(per_session):.3f} %), "
          f"private memory {sum(memory[p] for p in sessions) / len(sessions) / 1024:.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
