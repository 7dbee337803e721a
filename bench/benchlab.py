"""What scripts/bench and scripts/soak share: two network namespaces joined by
a veth pair, the offerer and udp_bench's load generator in one, a tunnel
answerer and udp_bench's echo service in the other, and readings of a
process's CPU time, context switches and memory from /proc.

    [ns a] udp_bench load ──> offerer (--listen 127.0.0.1:BRIDGE_PORT)
                                  ║ WebRTC over the veth pair
    [ns b]            answerer (grenlow, pion, libdatachannel) ──> udp_bench echo (127.0.0.1:ECHO_PORT)

The answerers: grenlow itself; bench/pion_answerer (Go, pion from Debian's
sources, built here); bench/ndc_answerer.mjs (libdatachannel through
node-datachannel from the interop tests' npm install); offer_peer --answer
bridging to the echo (our stack without grenlow's units). Every namespace,
link and process is made here and removed by Bench.close(); waits are bounded.
"""

import json
import os
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))

import netlab  # noqa: E402
import pion  # noqa: E402

BRIDGE_PORT = 40000
ECHO_PORT = 40001
TICKS = os.sysconf("SC_CLK_TCK")
GO_BUILD_TIMEOUT = 900


class BenchError(Exception):
    pass


def cpu_seconds(pid):
    """User + system time of every thread the process has had."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run_time_ns(pid):
    """Time on a CPU in nanoseconds, summed over the threads alive now
    (schedstat: finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def have(program):
    return shutil.which(program) is not None


def context_switches(pid):
    """Voluntary + involuntary switches summed over the threads alive now."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def memory_kib(pid):
    """Peak and current resident memory (VmHWM, VmRSS) and private memory
    (Private_Clean + Private_Dirty: pages no other process shares)."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmHWM", "VmRSS", "Threads"):
                found[key] = int(line.split()[1])
    private = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    return {"peak": found["VmHWM"], "rss": found["VmRSS"], "private": private, "threads": found["Threads"]}


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pion_answerer_binary():
    """Builds bench/pion_answerer like the interop tests build their pion peer
    (GOPATH mode over Debian's sources, offline), sharing their build cache."""
    go = pion.go_binary()
    if not go:
        raise BenchError("the pion answerer needs the Go toolchain (Debian's golang-go)")
    if not os.path.exists(os.path.join(pion.PION_SOURCE, "go.mod")):
        raise BenchError(f"the pion answerer needs pion's sources in {pion.PION_SOURCE}")
    work = pion.work_dir()
    gopath = os.path.join(work, "bench-gopath")
    package = os.path.join(gopath, "src", "grenlow", "pion_answerer")
    os.makedirs(package, exist_ok=True)
    shutil.copyfile(os.path.join(BENCH, "pion_answerer", "main.go"), os.path.join(package, "main.go"))
    with open(os.path.join(package, "go.mod"), "w") as f:
        f.write("module grenlow/pion_answerer\n\ngo 1.19\n")
    target = os.path.join(work, "pion_answerer")
    env = dict(os.environ, GO111MODULE="off", GOPATH=f"{gopath}:{pion.GOCODE}", GOCACHE=os.path.join(work, "go-cache"),
               GOFLAGS="", GOPROXY="off", GOSUMDB="off", CGO_ENABLED="0")
    result = subprocess.run([go, "build", "-o", target, "grenlow/pion_answerer"], cwd=package, env=env,
                            capture_output=True, text=True, timeout=GO_BUILD_TIMEOUT)
    if result.returncode != 0:
        raise BenchError(f"building the pion answerer failed:\n{result.stdout}{result.stderr}")
    return target


def versions(grenlow_bin):
    """The versions of the stacks under test, as far as they can be told."""
    found = {}
    for package in ("golang-github-pion-webrtc.v3-dev", "golang-github-pion-sctp-dev", "golang-github-pion-dtls.v2-dev",
                    "golang-go"):
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
        if out.returncode == 0:
            found[package] = out.stdout
    lock = os.path.join(REPO, "tests", "interop", "node", "node_modules", "node-datachannel", "package.json")
    if os.path.exists(lock):
        with open(lock) as f:
            found["node-datachannel"] = json.load(f)["version"]
    head = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h"], capture_output=True, text=True)
    built = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(grenlow_bin)))
    found["grenlow"] = f"binary built {built}, tree at {head.stdout.strip()}"
    return found


class Bench:
    """The two namespaces, the echo service, and one answerer at a time."""

    def __init__(self, build):
        if os.geteuid() != 0 or not netlab.can_use_netns():
            raise BenchError("the benchmark needs root and `ip netns` (it creates two network namespaces)")
        self.udp_bench = os.path.join(build, "bench", "udp_bench")
        self.grenlow_bin = os.path.join(build, "src", "bin", "grenlow", "grenlow")
        try:
            self.offer_peer_bin = netlab.offer_peer_binary()
        except SystemExit as missing:
            raise BenchError(f"the offerer: {missing}")
        for path in (self.udp_bench, self.grenlow_bin, self.offer_peer_bin):
            if not os.access(path, os.X_OK):
                raise BenchError(f"{path} is missing: build first")
        self.lab = netlab.Lab("bn")
        self.ns_a = self.lab.namespace("a")
        self.ns_b = self.lab.namespace("b")
        self.lab.link(self.ns_a, "10.79.0.1", self.ns_b, "10.79.0.2")
        self.workdir = os.path.join("/tmp", f"grenlow-bench-{os.getpid()}")
        os.makedirs(self.workdir, exist_ok=True)
        echo = self.lab.spawn(self.ns_b, [self.udp_bench, "echo", "--bind", f"127.0.0.1:{ECHO_PORT}",
                                          "--seconds", "86400"], "echo", stdin=False)
        if echo.read_line(10) != f"port {ECHO_PORT}":
            raise BenchError("the echo service did not start")
        self.offerer = None
        self.answerer = None

    def close(self):
        self.stop_tunnel()
        self.lab.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def answerer_command(self, name):
        target = f"127.0.0.1:{ECHO_PORT}"
        if name in ("grenlow", "grenlow-pinned"):
            config = os.path.join(self.workdir, "grenlow.toml")
            with open(config, "w") as f:
                f.write('Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\n'
                        f'Port = "{ECHO_PORT}"\nICEServers = []\nTimeoutCountMax = 1000000\n')
                if name == "grenlow-pinned":
                    f.write("PinnedCores = [0, 0, 1, 1]\n")
            return [self.grenlow_bin, config]
        if name == "pion":
            return [pion_answerer_binary(), "--target", target]
        if name == "libdatachannel":
            node = shutil.which("node")
            if not node:
                raise BenchError("the libdatachannel answerer needs Node.js")
            if not os.path.isdir(os.path.join(REPO, "tests", "interop", "node", "node_modules", "node-datachannel")):
                raise BenchError("node-datachannel is not installed (npm ci in tests/interop/node)")
            return [node, os.path.join(BENCH, "ndc_answerer.mjs"), "--target", target]
        if name == "stack":
            return [self.offer_peer_bin, "--answer", "--listen", "127.0.0.1:0", "--send-to", target,
                    "--timeout", "60", "--log", "error"]
        raise BenchError(f"unknown answerer {name}")

    def start_tunnel(self, name):
        """Starts the offerer and answerer `name`; returns the answerer's pid
        once a datagram has made the whole round trip."""
        self.stop_tunnel()
        command = self.answerer_command(name)
        env = {"GRENLOW_LOG": "error"} if name.startswith("grenlow") else None
        self.offerer = self.lab.spawn(self.ns_a, [self.offer_peer_bin, "--listen", f"127.0.0.1:{BRIDGE_PORT}",
                                                  "--timeout", "60", "--log", "error"], "offerer")
        self.answerer = self.lab.spawn(self.ns_b, command, name, env=env)
        try:
            netlab.exchange(self.offerer, self.answerer, timeout=60)
        except (AssertionError, OSError) as error:
            raise BenchError(f"{name}: no connection: {error}\nofferer:\n{self.offerer.log_text()}\n"
                             f"{name}:\n{self.answerer.log_text()}")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.trial(100, 100, 0.3, drain=0.3)["received"] > 0:
                return self.answerer.popen.pid
        raise BenchError(f"{name}: the tunnel did not carry a datagram\n{self.answerer.log_text()}")

    def stop_tunnel(self):
        for process in (self.answerer, self.offerer):
            if process:
                process.stop()
        self.answerer = self.offerer = None

    def trial(self, size, rate, seconds, drain=0.5, direct=False):
        """udp_bench's load for `seconds` at `rate`: into the offerer's bridge
        from namespace a, or (direct) straight to the echo in namespace b."""
        ns, port = (self.ns_b, ECHO_PORT) if direct else (self.ns_a, BRIDGE_PORT)
        out = subprocess.run(["ip", "netns", "exec", ns, self.udp_bench, "load", "--target", f"127.0.0.1:{port}",
                              "--size", str(size), "--rate", str(rate), "--seconds", str(seconds),
                              "--drain", str(drain)], capture_output=True, text=True, timeout=seconds + drain + 30)
        if out.returncode != 0:
            raise BenchError(f"udp_bench load failed: {out.stderr}")
        return json.loads(out.stdout)

    def answerer_alive(self):
        return self.answerer is not None and self.answerer.popen.poll() is None
