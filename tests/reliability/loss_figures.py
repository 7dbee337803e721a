"""Figures of the tunnel over an impaired path, one JSON line per run: the
same paths and round trips as test_loss.py, without its pass conditions,
repeated to show the spread (the README's reliability table comes from
here). Needs root, nft and tc.

  GRENLOW_BIN=... GRENLOW_OFFER_BIN=... python3 loss_figures.py [--runs N] [--seconds S] CASE...

CASE is a loss in percent each way (e.g. 5, 20, 50) or "2mbit".
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel_lab  # noqa: E402
import test_loss  # noqa: E402


def one_run(case, seconds):
    t = rel_lab.Tunnel("fg", "81.6")
    try:
        if case == "2mbit":
            for ns in (t.tool_ns, t.remote_ns):
                test_loss.run_in(ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                                 str(test_loss.LIMIT_BITS), "burst", "16kb", "latency", "50ms")
            rate, size = test_loss.LIMIT_RATE, test_loss.LIMIT_DATAGRAM
        else:
            test_loss.run_in(t.tool_ns, "nft", "-f", "-", stdin=test_loss.drop_rules(int(case)))
            rate, size = test_loss.RATE, test_loss.DATAGRAM
        started = time.monotonic()
        try:
            rel_lab.connect(t, timeout=60, TimeoutCountMax=2)
        except AssertionError:
            with t.grenlow.lock:
                last = [line for line in t.grenlow.stderr if " rtc] " in line][-2:]
            return {"case": case, "up": False, "after_s": round(time.monotonic() - started, 1), "last": last}
        setup = time.monotonic() - started
        trips = rel_lab.RoundTrips(t, size)
        trips.run(int(rate * seconds), rate)
        status = t.grenlow.wait(30)
        records = t.records()
        return {"case": case, "up": True, "setup_s": round(setup, 2),
                "service_got": round(t.echo.count() / len(trips.sent), 3),
                "delivered": round(trips.delivered(), 3),
                "p50_ms": round(trips.percentile(0.5), 1) if trips.rtts else None,
                "p99_ms": round(trips.percentile(0.99), 1) if trips.rtts else None,
                "echo_rate": round(trips.arrival_rate(), 1), "refused_sends": trips.refused, "status": status,
                "inactivity_end": any(r.startswith("INFO Quitting due to inactivity") for r in records),
                "errors": rel_lab.log_records(t, ("ERROR",))}
    finally:
        t.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=test_loss.SECONDS)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    for case in args.cases:
        for _ in range(args.runs):
            print(json.dumps(one_run(case, args.seconds)), flush=True)


if __name__ == "__main__":
    main()
