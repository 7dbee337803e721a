#!/usr/bin/python3
"""The WAN profile of the side-by-side benchmark: grenlow, a pion answerer
and a libdatachannel answerer of the same design behind the same offerer
(grenlow-offer), on delayed, lossy paths (tests/interop/wan_path.py: a vde
hub and wirefilter in a middle namespace, random loss with nftables on each
end). Root only.

    [ns a] round trips (numbered, timed) ──> grenlow-offer --listen 127.0.0.1:BRIDGE
                                                ║ delayed lossy path
    [ns b]                   answerer ──> UDP echo 127.0.0.1:ECHO (counts what arrives)

For each cell (round trip × loss each way × flow) and answerer: the share of
round trips back, the share that reached the echo (the offerer's direction)
and the share of those that came back (the answerer's direction), p50 and
p99 of the round trips, and for grenlow the datagrams its sender told it
did not carry. Then grenlow's ratio to the best of the others per cell.
Writes wan.md, wan.json and wan.png to bench/results (or --out).

Usage: bench/wan.py BUILD_DIR [--only grenlow,pion,libdatachannel]
                              [--rtt 20,50,110,200] [--loss 0,1,5,10]
                              [--flows 200x500,100x1200] [--seconds 20] [--ipv6] [--out DIR]
"""

import argparse
import json
import os
import re
import signal
import sys
import time
import types

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "reliability"))

import benchlab  # noqa: E402
import netlab  # noqa: E402
import rel_lab  # noqa: E402
import tunnel_lab  # noqa: E402
import wan_path  # noqa: E402

BRIDGE_PORT = benchlab.BRIDGE_PORT
ECHO_PORT = benchlab.ECHO_PORT
NOT_CARRIED = re.compile(r"did not carry (\d+) datagram\(s\) to the peer: (\d+) refused by the data channel, "
                         r"(\d+) lost on the path")


class Cell:
    """One path and one answerer: the lab is made for it and removed after."""

    def __init__(self, build, rtt_ms, ipv6):
        self.build = build
        self.lab = netlab.Lab("wan")
        self.ns_a = self.lab.namespace("a")
        self.ns_b = self.lab.namespace("b")
        one_way = rtt_ms // 2
        jitter = max(1, rtt_ms // 20)  # ± 10 % of the round trip, half of it each way
        self.path = wan_path.WanPath(self.lab, self.ns_a, "10.79.8.1", self.ns_b, "10.79.8.2", one_way, jitter)
        self.echo = tunnel_lab.EchoService(self.ns_b)
        self.offerer = self.answerer = self.client = None
        self.ipv6 = ipv6

    def close(self):
        if self.client:
            self.client.close()
        self.echo.close()
        self.lab.close()
        self.path.close()

    def connect(self, name, bench):
        command = bench.answerer_command(name)
        if name == "grenlow":
            command = [command[0], self.grenlow_config(bench)]
        else:
            command = [part.replace(f"127.0.0.1:{ECHO_PORT}", f"127.0.0.1:{self.echo.port}") for part in command]
        env = {"GRENLOW_LOG": "warn"} if name == "grenlow" else None
        self.offerer = self.lab.spawn(self.ns_a, [bench.offer_peer_bin, "--listen", f"127.0.0.1:{BRIDGE_PORT}",
                                                  "--timeout", "60", "--log", "error"], "offerer")
        self.answerer = self.lab.spawn(self.ns_b, command, name, env=env)
        netlab.exchange(self.offerer, self.answerer, timeout=60)
        self.client = rel_lab.socket_in(self.ns_a, rel_lab.socket.AF_INET, rel_lab.socket.SOCK_DGRAM)
        self.client.connect(("127.0.0.1", BRIDGE_PORT))
        trips = rel_lab.RoundTrips(types.SimpleNamespace(client=self.client), 100)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            trips.run(5, 50, drain=0.5)
            if trips.rtts:
                return
        raise benchlab.BenchError(f"{name}: the tunnel did not carry a datagram")

    def grenlow_config(self, bench):
        path = os.path.join(bench.workdir, "grenlow-wan.toml")
        with open(path, "w") as f:
            f.write('Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\n'
                    f'Port = "{self.echo.port}"\nICEServers = []\nTimeoutCountMax = 1000000\n')
        return path

    def measure(self, name, loss, rate, size, seconds):
        self.path.set_loss(loss)
        echoed_before = self.echo.count()
        trips = rel_lab.RoundTrips(types.SimpleNamespace(client=self.client), size)
        trips.run(int(rate * seconds), rate, drain=2.0)
        reached = self.echo.count() - echoed_before
        sent = len(trips.sent)
        result = {
            "round_trips": len(trips.rtts) / sent,
            "offerer_direction": reached / sent,
            "answerer_direction": (len(trips.rtts) / reached) if reached else 0.0,
            "p50_ms": trips.percentile(0.5) if trips.rtts else None,
            "p99_ms": trips.percentile(0.99) if trips.rtts else None,
        }
        if name == "grenlow":
            self.answerer.signal(signal.SIGTERM)
            self.answerer.wait(15)
            match = NOT_CARRIED.search(self.answerer.log_text())
            result["not_carried"] = int(match.group(1)) if match else 0
            result["refused"] = int(match.group(2)) if match else 0
            result["lost_on_path"] = int(match.group(3)) if match else 0
        return result


def ratio(cell, key):
    ours = cell.get("grenlow", {}).get(key)
    others = [cell[name][key] for name in ("pion", "libdatachannel") if name in cell and cell[name].get(key)]
    if ours is None or not others:
        return None
    return ours / max(others)


def write(out, results, meta):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "wan.json"), "w") as f:
        json.dump({"meta": meta, "cells": results}, f, indent=1)
    lines = ["# WAN profile", "", f"`{meta['command']}`, {meta['date']}", "",
             "Per cell: the share of round trips back; the offerer's direction (what reached the echo) and the "
             "answerer's (what came back of that); p50/p99 of the round trips; for grenlow what its sender did "
             "not carry. Path: each direction carries 1 - loss.", "",
             "| round trip | loss each way | flow | answerer | round trips | offerer dir. | answerer dir. | p50 ms | "
             "p99 ms | not carried |", "|---|---|---|---|---|---|---|---|---|---|"]
    for cell in results:
        for name, r in cell["answerers"].items():
            if "error" in r:
                lines.append(f"| {cell['rtt_ms']} | {cell['loss']} % | {cell['flow']} | {name} | error: "
                             f"{r['error'][:60]} | | | | | |")
                continue
            lines.append(f"| {cell['rtt_ms']} ms | {cell['loss']} % | {cell['flow']} | {name} | "
                         f"{r['round_trips']:.3f} | {r['offerer_direction']:.3f} | {r['answerer_direction']:.3f} | "
                         f"{r['p50_ms'] or 0:.1f} | {r['p99_ms'] or 0:.1f} | {r.get('not_carried', '')} |")
        share = ratio(cell["answerers"], "answerer_direction")
        lines.append(f"| | | | **grenlow / best other (answerer dir.)** | {share:.2f} | | | | | |" if share else
                     "| | | | grenlow / best other | n/a | | | | | |")
    with open(os.path.join(out, "wan.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    figure, axes = plt.subplots(figsize=(8, 4.5))
    styles = {"grenlow": "-", "pion": "--", "libdatachannel": ":"}
    for name in styles:
        by_rtt = {}
        for cell in results:
            r = cell["answerers"].get(name)
            if r and "error" not in r and cell["flow"] == results[0]["flow"]:
                by_rtt.setdefault(cell["rtt_ms"], []).append((cell["loss"], r["answerer_direction"]))
        for rtt, points in sorted(by_rtt.items()):
            points.sort()
            axes.plot([p[0] for p in points], [p[1] for p in points], styles[name], marker="o",
                      label=f"{name}, {rtt} ms")
    losses = sorted({cell["loss"] for cell in results})
    axes.plot(losses, [1 - loss / 100 for loss in losses], color="grey", linewidth=3, alpha=0.3, label="the path")
    axes.set_xlabel("random loss each way (%)")
    axes.set_ylabel("share delivered, the answerer's direction")
    axes.set_title(f"Delayed lossy paths, {results[0]['flow']} (bench/wan.py)")
    axes.set_ylim(0, 1.02)
    axes.legend(fontsize=7, ncol=2)
    figure.tight_layout()
    figure.savefig(os.path.join(out, "wan.png"), dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--only", default="grenlow,pion,libdatachannel")
    parser.add_argument("--rtt", default="20,50,110,200")
    parser.add_argument("--loss", default="0,1,5,10")
    parser.add_argument("--flows", default="200x500,100x1200")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--ipv6", action="store_true", help="(reserved: the path over IPv6)")
    parser.add_argument("--out", default=os.path.join(BENCH, "results"))
    args = parser.parse_args()
    if not wan_path.have_delay_tools():
        raise SystemExit("bench/wan.py needs vde_switch, wirefilter (Debian's vde2), nft and tc")
    os.environ.setdefault("GRENLOW_OFFER_BIN", os.path.join(args.build, "src", "bin", "grenlow-offer",
                                                            "grenlow-offer"))
    bench = benchlab.Bench(args.build)
    bench.lab.close()  # only its programs and work folder are used here
    results = []
    meta = {"command": "bench/wan.py " + " ".join(sys.argv[1:]),
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "versions": benchlab.versions(bench.grenlow_bin)}
    try:
        for flow in args.flows.split(","):
            rate, size = (int(x) for x in flow.split("x"))
            for rtt in (int(x) for x in args.rtt.split(",")):
                for loss in (int(x) for x in args.loss.split(",")):
                    cell = {"rtt_ms": rtt, "loss": loss, "flow": f"{rate}/s of {size} B", "answerers": {}}
                    for name in args.only.split(","):
                        lab = Cell(args.build, rtt, args.ipv6)
                        try:
                            lab.connect(name, bench)
                            cell["answerers"][name] = lab.measure(name, loss, rate, size, args.seconds)
                        except (benchlab.BenchError, AssertionError, OSError) as error:
                            cell["answerers"][name] = {"error": str(error)[:400]}
                        finally:
                            lab.close()
                        print(json.dumps({**{k: cell[k] for k in ("rtt_ms", "loss", "flow")}, name:
                                          cell["answerers"][name]}), flush=True)
                    results.append(cell)
                    write(args.out, results, meta)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
