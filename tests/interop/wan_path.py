"""Paths as users have them between two test namespaces: delay and jitter
(this kernel has no netem: a vde hub and wirefilter in a middle namespace),
random loss each way, outages (nftables in each end's namespace) and a rate
bottleneck (tc tbf on an end's interface).

    [ns a] eth0 ── veth ── [ns m] br0 ── tap0 ═ vde_switch --hub
                                                  ║ wirefilter -d MS+JITTER
    [ns b] eth0 ── veth ── [ns m] br1 ── tap1 ════╝

The loss, outage and rate rules act on each end's eth0 only, so loopback
traffic (a service beside grenlow) is never touched; loss and outages drop
what arrives, so no sender sees an error. Every process started
here belongs to the lab and ends with it.
"""

import os
import shutil
import subprocess
import tempfile
import time

LOSS_TABLE = "wanloss"


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=30, **kwargs)


def have_delay_tools():
    return all(shutil.which(tool) for tool in ("vde_switch", "wirefilter", "nft", "tc"))


class WanPath:
    """Joins `ns_a` (address_a) and `ns_b` (address_b) through a delayed link
    in a namespace of `lab`; `delay_ms` each way with `jitter_ms` of jitter
    (0 for a plain veth)."""

    def __init__(self, lab, ns_a, address_a, ns_b, address_b, delay_ms=0, jitter_ms=0, prefix=24):
        self.lab = lab
        self.ns = (ns_a, ns_b)
        self.addresses = (address_a, address_b)
        self.loss = {ns_a: 0, ns_b: 0}
        self.down = False
        self.dir = tempfile.TemporaryDirectory()
        if delay_ms == 0:
            lab.link(ns_a, address_a, ns_b, address_b, prefix)
            return
        middle = lab.namespace("m")
        self.middle = middle
        for ns, address, port in ((ns_a, address_a, "va"), (ns_b, address_b, "vb")):
            temp_end, temp_port = f"{lab.prefix}e{port}"[:15], f"{lab.prefix}p{port}"[:15]
            run("ip", "link", "add", temp_end, "type", "veth", "peer", "name", temp_port)
            run("ip", "link", "set", temp_end, "netns", ns)
            run("ip", "-n", ns, "link", "set", temp_end, "name", "eth0")
            run("ip", "-n", ns, "addr", "add", f"{address}/{prefix}", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "link", "set", temp_port, "netns", middle)
            run("ip", "-n", middle, "link", "set", temp_port, "name", port)
        for bridge, port, tap in (("br0", "va", "tap0"), ("br1", "vb", "tap1")):
            run("ip", "-n", middle, "link", "add", bridge, "type", "bridge")
            run("ip", "-n", middle, "tuntap", "add", tap, "mode", "tap")
            for device in (port, tap):
                run("ip", "-n", middle, "link", "set", device, "master", bridge)
                run("ip", "-n", middle, "link", "set", device, "up")
            run("ip", "-n", middle, "link", "set", bridge, "up")
        switch = os.path.join(self.dir.name, "switch")
        # The hub and the filter run as the lab's processes and end with it;
        # both stop at the end of their standard input, a pipe held open here.
        lab.spawn(middle, ["vde_switch", "--hub", "--tap", "tap0", "--sock", switch], "vde_switch", stdin=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.05)
        lab.spawn(middle, ["wirefilter", "-v", f"{switch}:tap://tap1", "-d", f"{delay_ms}+{jitter_ms}"],
                  "wirefilter", stdin=True)
        if not os.path.exists(os.path.join(switch, "ctl")):
            raise AssertionError("vde_switch did not start")

    def _apply(self, ns):
        rules = [f"add table inet {LOSS_TABLE}", f"flush table inet {LOSS_TABLE}",
                 f"add chain inet {LOSS_TABLE} out {{ type filter hook output priority 0 ; }}",
                 f"add chain inet {LOSS_TABLE} in {{ type filter hook input priority 0 ; }}"]
        # Packets are dropped as they arrive, never as they leave: a drop on
        # the way out fails the sender's sendmsg with EPERM, which no real
        # path does (and libjuice takes for a broken link).
        if self.down:
            rules.append(f'add rule inet {LOSS_TABLE} in iifname "eth0" drop')
        elif self.loss[ns] > 0:
            rules.append(f'add rule inet {LOSS_TABLE} in iifname "eth0" numgen random mod 100 < {self.loss[ns]} drop')
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input="\n".join(rules) + "\n", check=True,
                       capture_output=True, text=True, timeout=30)

    def set_loss(self, percent_each_way):
        """Random loss of every packet that reaches either end, in percent."""
        for ns in self.ns:
            self.loss[ns] = int(percent_each_way)
            self._apply(ns)

    def set_down(self, down):
        """An outage: nothing crosses either way while down."""
        self.down = down
        for ns in self.ns:
            self._apply(ns)

    def set_rate(self, ns, kbit, burst_bytes=16000, latency_ms=100):
        """A bottleneck of `kbit` kbit/s on `ns`'s sending side (tbf)."""
        run("ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", f"{kbit}kbit",
            "burst", str(burst_bytes), "latency", f"{latency_ms}ms")

    def close(self):
        self.dir.cleanup()
