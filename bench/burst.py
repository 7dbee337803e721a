#!/usr/bin/python3
"""The largest burst a session carries whole, each way: grenlow with a UDP
service behind it in one network namespace, grenlow-offer in another (veth),
and bursts of COUNT datagrams of SIZE bytes sent back to back, once from the
offering side to the service ("to the service") and once from the service
to the offering side ("from the service"). Prints, per burst, the share that
arrived. No retransmissions and bounded queues: a burst past what the queues
and the channel's window hold loses datagrams by design.

  sudo GRENLOW_BIN=build/release/src/bin/grenlow/grenlow \\
       GRENLOW_OFFER_BIN=build/release/src/bin/grenlow-offer/grenlow-offer \\
       /usr/bin/python3 bench/burst.py [--sizes 1200,2040] [--counts 50,100,200,500,1000] [--runs 3]
"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import tunnel_lab  # noqa: E402

SETTLE_SECONDS = 1.5  # a burst's tail is in, or lost, by then


def tagged(number, size):
    return number.to_bytes(4, "big") + bytes(size - 4)


def to_service(t, count, size):
    before = t.echo.count()
    for number in range(count):
        t.client.send(tagged(number, size))
    time.sleep(SETTLE_SECONDS)
    return t.echo.count() - before


def from_service(t, count, size):
    t.client.settimeout(0.05)
    while True:  # what is left of earlier bursts
        try:
            t.client.recv(70000)
        except socket.timeout:
            break
    for number in range(count):
        t.echo.send_to_tool(tagged(number, size))
    seen = set()
    end = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < end:
        try:
            seen.add(t.client.recv(70000)[:4])
        except socket.timeout:
            continue
    return len(seen)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1200,2040")
    parser.add_argument("--counts", default="50,100,200,500,1000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(v) for v in args.sizes.split(",")]
    counts = [int(v) for v in args.counts.split(",")]
    t = tunnel_lab.Tunnel("bu", "83.7")
    try:
        t.start_echo(echo=False)
        t.start_grenlow(TimeoutCountMax=600)
        t.start_offer_peer()
        t.signal()
        t.wait_open()
        t.offerer.wait_log(r'channel "data" open, id \d+, opened by the peer', 30)
        t.client.send(b"hello")  # the service learns grenlow's address
        deadline = time.monotonic() + 5
        while t.echo.count() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        print("direction          size  count  arrived (each run)")
        for name, run in (("to the service", to_service), ("from the service", from_service)):
            for size in sizes:
                for count in counts:
                    arrived = [run(t, count, size) for _ in range(args.runs)]
                    shares = " ".join(f"{100 * a / count:.0f}%" for a in arrived)
                    print(f"{name:<17} {size:>5} {count:>6}  {shares}", flush=True)
    finally:
        t.close()


if __name__ == "__main__":
    main()
