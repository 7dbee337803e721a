#!/usr/bin/python3
"""grenlow-relay's costs on loopback: memory per idle ws connection (N
offerer connections from 127.0.0.0/8 source addresses that send nothing,
the relay's RSS before and after) and sequential pairings per second on one
path (a scripted answerer: intake, offer, publishing connection, answer,
the offerer waiting for the relay's close each time), with named
connections when the relay takes them and without.

    bench/relay_costs.py RELAY_BINARY [--idle 1000] [--pairings 300] [--named] [--before]
"""

import argparse
import asyncio
import os
import secrets
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "interop"))

import netlab  # noqa: E402
import test_relay as tr  # noqa: E402

websockets = tr.websockets


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


NEW_KEYS = {"connections_per_second", "offers_per_second", "offers_per_address"}
OLD_RELAY = False  # --before: a relay that predates the per-address keys


def start(binary, directory, **limits):
    if OLD_RELAY:
        limits = {key: value for key, value in limits.items() if key not in NEW_KEYS}
    relay = netlab.Process([binary, tr.relay_config(directory, **limits)], "relay")
    return relay, tr.relay_port(relay)


def idle_memory(binary, count):
    with tempfile.TemporaryDirectory() as directory:
        relay, port = start(binary, directory, connections=4096, idle_seconds=600, opening_seconds=600)
        try:
            time.sleep(0.5)
            before = rss_kib(relay.popen.pid)

            async def hold():
                held = []
                for i in range(count):
                    held.append(await websockets.connect(f"ws://127.0.0.1:{port}/idle",
                                                         local_addr=(f"127.0.{1 + i // 250}.{1 + i % 250}", 0),
                                                         open_timeout=30).__aenter__())
                    if i % 20 == 19:
                        await asyncio.sleep(0.05)  # under the per-address rate
                await asyncio.sleep(1.0)
                after = rss_kib(relay.popen.pid)
                for ws in held:
                    await ws.close()
                return after
            after = asyncio.run(hold())
            return (after - before) / count
        finally:
            relay.stop()


def pairings(binary, count, named):
    with tempfile.TemporaryDirectory() as directory:
        relay, port = start(binary, directory, settle_ms=0, connections_per_second=100000, offers_per_second=100000,
                            offers_per_address=1024)
        url = f"ws://127.0.0.1:{port}/bench"
        try:
            async def run():
                headers = [("Authorization", tr.basic_authorization(tr.USER, tr.PASSWORD))]
                started = time.monotonic()
                for _ in range(count):
                    extra = headers + ([("Grenlow-Session", secrets.token_hex(16))] if named else [])
                    async with websockets.connect(url, extra_headers=extra) as intake, \
                            websockets.connect(url) as offerer:
                        await offerer.send("offer")
                        await intake.recv()
                        async with websockets.connect(url, extra_headers=extra) as publisher:
                            await publisher.send("answer")
                            await offerer.recv()
                            try:
                                await offerer.recv()  # the relay's close
                            except websockets.ConnectionClosed:
                                pass
                return count / (time.monotonic() - started)
            return asyncio.run(run())
        finally:
            relay.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("relay")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--pairings", type=int, default=300)
    parser.add_argument("--named", action="store_true")
    parser.add_argument("--before", action="store_true", help="the relay predates the per-address keys")
    options = parser.parse_args()
    global OLD_RELAY
    OLD_RELAY = options.before
    print(f"idle ws connection: {idle_memory(options.relay, options.idle):.1f} KiB each ({options.idle} held)")
    rate = pairings(options.relay, options.pairings, options.named)
    print(f"sequential pairings on one path{' (named)' if options.named else ''}: {rate:.0f}/s")


if __name__ == "__main__":
    main()
