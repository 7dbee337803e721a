"""Network namespaces, veth links and processes for the interop tests.

Every namespace, link and process is made by the test and removed by it;
traffic stays inside these namespaces. Every wait is bounded.
"""

import base64
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(ROOT))
PYTHON = "/usr/bin/python3"


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def offer_peer_binary():
    path = os.environ.get("GRENLOW_OFFER_BIN")
    if not path:
        for candidate in ("build/release/src/bin/grenlow-offer/grenlow-offer", "build/debug/src/bin/grenlow-offer/grenlow-offer"):
            full = os.path.join(REPO, candidate)
            if os.path.exists(full):
                return full
        raise SystemExit("set GRENLOW_OFFER_BIN to the grenlow-offer binary")
    return path


def can_use_netns():
    return os.geteuid() == 0 and subprocess.run(["ip", "netns", "list"], capture_output=True).returncode == 0


def add_address(ns, device, address, prefix):
    """An IPv4 or IPv6 address on a device; an IPv6 one skips duplicate
    address detection, so it can be bound at once."""
    extra = ["nodad"] if ":" in address else []
    run("ip", "-n", ns, "addr", "add", f"{address}/{prefix}", "dev", device, *extra)


class Lab:
    """Namespaces joined by veth links; removed with everything in them."""

    def __init__(self, tag):
        self.prefix = f"g{tag}{os.getpid() % 100000}"
        self.namespaces = []
        self.processes = []
        self.links = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self, name):
        full = f"{self.prefix}{name}"
        run("ip", "netns", "add", full)
        self.namespaces.append(full)
        run("ip", "-n", full, "link", "set", "lo", "up")
        return full

    def link(self, ns_a, address_a, ns_b, address_b, prefix=24, name_a="eth0", name_b="eth0"):
        """A veth pair, one end in each namespace, named like ordinary interfaces."""
        self.links += 1
        temp_a = f"{self.prefix}a{self.links}"[:15]
        temp_b = f"{self.prefix}b{self.links}"[:15]
        run("ip", "link", "add", temp_a, "type", "veth", "peer", "name", temp_b)
        for ns, temp, name, address in ((ns_a, temp_a, name_a, address_a), (ns_b, temp_b, name_b, address_b)):
            run("ip", "link", "set", temp, "netns", ns)
            run("ip", "-n", ns, "link", "set", temp, "name", name)
            add_address(ns, name, address, prefix)
            run("ip", "-n", ns, "link", "set", name, "up")

    def spawn(self, ns, args, name, env=None, stdin=True):
        process = Process(["ip", "netns", "exec", ns] + list(args), name, env=env, stdin=stdin)
        self.processes.append(process)
        return process

    def close(self):
        for process in self.processes:
            process.stop()
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        self.namespaces.clear()


class Process:
    """A child process whose output lines are collected by reader threads."""

    def __init__(self, args, name, env=None, stdin=True):
        self.name = name
        merged = dict(os.environ)
        if env:
            merged.update(env)
        self.popen = subprocess.Popen(
            args,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=merged,
            start_new_session=True,
        )
        self.stdout_lines = queue.Queue()
        self.stderr = []
        self.stderr_times = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read_stdout(self):
        for line in self.popen.stdout:
            self.stdout_lines.put(line.rstrip("\n"))
        self.stdout_lines.put(None)

    def _read_stderr(self):
        for line in self.popen.stderr:
            with self.lock:
                self.stderr.append(line.rstrip("\n"))
                self.stderr_times.append(time.monotonic())
            if os.environ.get("INTEROP_VERBOSE"):
                sys.stderr.write(f"[{self.name}] {line}")

    def read_line(self, timeout):
        try:
            line = self.stdout_lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.name}: no output line within {timeout} s\n{self.log_text()}")
        if line is None:
            raise AssertionError(f"{self.name}: ended without output\n{self.log_text()}")
        return line

    def write_line(self, text):
        self.popen.stdin.write(text + "\n")
        self.popen.stdin.flush()

    def log_text(self):
        with self.lock:
            return "\n".join(self.stderr[-80:])

    def wait_log(self, pattern, timeout):
        """The monotonic time of the first stderr line matching pattern."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line, when in zip(self.stderr, self.stderr_times):
                    if regex.search(line):
                        return when
            if self.popen.poll() is not None:
                time.sleep(0.2)  # let the readers drain
                with self.lock:
                    for line, when in zip(self.stderr, self.stderr_times):
                        if regex.search(line):
                            return when
                raise AssertionError(f"{self.name} exited ({self.popen.returncode}) before /{pattern}/\n{self.log_text()}")
            time.sleep(0.05)
        raise AssertionError(f"{self.name}: no /{pattern}/ within {timeout} s\n{self.log_text()}")

    def has_log(self, pattern):
        regex = re.compile(pattern)
        with self.lock:
            return any(regex.search(line) for line in self.stderr)

    def signal(self, number):
        if self.popen.poll() is None:
            os.killpg(self.popen.pid, number)

    def wait(self, timeout):
        """The exit status, once every stderr line the process wrote is read."""
        try:
            status = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout} s\n{self.log_text()}")
        self._stderr_reader.join(5)
        return status

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.popen.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait(timeout=5)
        for stream in (self.popen.stdin, self.popen.stdout, self.popen.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


def encode_description(kind, sdp):
    text = json.dumps({"type": kind, "sdp": sdp}, separators=(",", ":"))
    return base64.b64encode(text.encode()).decode()


def decode_description(line):
    value = json.loads(base64.b64decode(line, validate=True))
    return value["type"], value["sdp"]


def exchange(offerer, answerer, timeout=30, edit_answer=None):
    """Carries the offer line to the answerer and the answer line back."""
    offer = offerer.read_line(timeout)
    answerer.write_line(offer)
    answer = answerer.read_line(timeout)
    if edit_answer:
        kind, sdp = decode_description(answer)
        answer = encode_description(kind, edit_answer(sdp))
    offerer.write_line(answer)
    return decode_description(offer)[1], decode_description(answer)[1]


PROBE = r"""
import json, socket, sys, time
target = (sys.argv[1], int(sys.argv[2]))
sizes = [int(s) for s in sys.argv[3].split(",")]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.settimeout(0.3)
results = {}
for size in sizes:
    payload = bytes((size + i) % 251 for i in range(size))
    ok = False
    deadline = time.monotonic() + 10
    while not ok and time.monotonic() < deadline:
        sock.sendto(payload, target)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            try:
                data, _ = sock.recvfrom(70000)
            except socket.timeout:
                break
            if data == payload:
                ok = True
                break
    results[str(size)] = ok
print(json.dumps(results))
"""


def probe_udp(lab, ns, port, sizes, timeout=60):
    """Sends datagrams of the given sizes to 127.0.0.1:port inside ns and
    returns {size: echoed}."""
    process = lab.spawn(ns, [PYTHON, "-c", PROBE, "127.0.0.1", str(port), ",".join(str(s) for s in sizes)],
                        "probe", stdin=False)
    line = process.read_line(timeout)
    process.wait(10)
    return {int(k): v for k, v in json.loads(line).items()}


UDP_ECHO = r"""
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", int(sys.argv[1])))
sock.settimeout(1)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        data, peer = sock.recvfrom(70000)
    except socket.timeout:
        continue
    sock.sendto(data, peer)
"""


def udp_echo(lab, ns, port, lifetime=300):
    return lab.spawn(ns, [PYTHON, "-c", UDP_ECHO, str(port), str(lifetime)], "udp-echo", stdin=False)


