"""The tunnel under test: the real grenlow in one network namespace with a
UDP echo service beside it, an offering peer in another namespace.

Builds on the namespace and process helpers of tests/interop/netlab.py.
Sockets that must live inside a namespace (the echo service, the client of
grenlow-offer's UDP bridge) are made by this process on a short-lived thread
that has entered the namespace; every wait is bounded.
"""

import base64
import ctypes
import json
import os
import re
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))

import grenlow_run  # noqa: E402
import netlab  # noqa: E402
import wan_path  # noqa: E402

PYTHON = netlab.PYTHON
CLONE_NEWNET = 0x40000000
ANSWER_TIMEOUT = 60


def grenlow_binary():
    path = os.environ.get("GRENLOW_BIN")
    if not path:
        raise SystemExit("set GRENLOW_BIN to the grenlow binary")
    return path


def can_use_netns():
    return netlab.can_use_netns()


def socket_in_namespace(ns, kind=socket.SOCK_DGRAM):
    """A new IPv4 socket that belongs to network namespace `ns`."""
    result = {}

    def make():
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                result["error"] = OSError(ctypes.get_errno(), "setns")
                return
        finally:
            os.close(fd)
        result["socket"] = socket.socket(socket.AF_INET, kind)

    thread = threading.Thread(target=make)  # the thread ends with the namespace it entered
    thread.start()
    thread.join(10)
    if "error" in result:
        raise result["error"]
    return result["socket"]


def free_port(ns):
    probe = socket_in_namespace(ns)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class EchoService:
    """The local service behind grenlow: a UDP socket on 127.0.0.1 in the
    grenlow namespace that sends every datagram back to its sender."""

    def __init__(self, ns, echo=True, keep=True):
        """`echo`: True, False, or a predicate on the datagram saying whether
        to send it back. `keep`: keep every datagram in `received` (False
        keeps only the count, for floods)."""
        self.sock = socket_in_namespace(ns)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.echo = echo
        self.keep = keep
        self.counted = 0
        self.received = []
        self.peer = None
        self.last_time = None
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                if self.keep:
                    self.received.append(data)
                self.counted += 1
                self.peer = peer
                self.last_time = time.monotonic()
            if self.echo is True or (callable(self.echo) and self.echo(data)):
                try:
                    self.sock.sendto(data, peer)
                except OSError:
                    pass

    def send_to_tool(self, data):
        """A datagram from the service to grenlow's socket (known once grenlow
        has sent something)."""
        with self.lock:
            peer = self.peer
        assert peer is not None, "grenlow has not sent anything yet"
        self.sock.sendto(data, peer)

    def count(self):
        with self.lock:
            return self.counted

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


def write_config(directory, **keys):
    """A grenlow configuration; keys with the value None are left out."""
    lines = grenlow_run.toml_lines(keys)
    path = os.path.join(directory, "grenlow.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


class Tunnel:
    """Two namespaces joined by a veth link: `tool` (grenlow and its echo
    service) and `remote` (the offering peer)."""

    def __init__(self, tag, subnet, delay_ms=0, jitter_ms=0):
        """`delay_ms` (each way, with `jitter_ms`): the namespaces are joined
        through a delayed path (wan_path.py) instead of a plain veth."""
        self.lab = netlab.Lab(tag)
        self.tool_ns = self.lab.namespace("t")
        self.remote_ns = self.lab.namespace("r")
        self.path = wan_path.WanPath(self.lab, self.tool_ns, f"10.{subnet}.1", self.remote_ns, f"10.{subnet}.2",
                                     delay_ms, jitter_ms)
        self.dir = tempfile.TemporaryDirectory()
        self.echo = None
        self.grenlow = None
        self.offerer = None
        self.client = None

    def close(self):
        if self.echo:
            self.echo.close()
        if self.client:
            self.client.close()
        self.lab.close()
        self.path.close()
        self.dir.cleanup()

    def start_echo(self, echo=True):
        self.echo = EchoService(self.tool_ns, echo=echo)
        return self.echo

    def start_grenlow(self, **config):
        keys = {"Type": "UDP", "WebRTCMode": "Accept", "Address": "127.0.0.1",
                "Port": str(self.echo.port) if self.echo else "9", "ICEServers": []}
        keys.update(config)
        path = write_config(self.dir.name, **keys)
        env = {"GRENLOW_LOG": "info", "GRENLOW_LOG_STYLE": "never"}
        self.grenlow = self.lab.spawn(self.tool_ns, [grenlow_binary(), path], "grenlow", env=env)
        return self.grenlow

    def start_offer_peer(self):
        self.bridge_port = free_port(self.remote_ns)
        self.offerer = self.lab.spawn(
            self.remote_ns,
            [netlab.offer_peer_binary(), "--listen", f"127.0.0.1:{self.bridge_port}", "--timeout", "60"],
            "grenlow-offer")
        self.client = socket_in_namespace(self.remote_ns)
        self.client.bind(("127.0.0.1", 0))
        self.client.connect(("127.0.0.1", self.bridge_port))
        return self.offerer

    def start_aiortc(self):
        self.offerer = self.lab.spawn(self.remote_ns, [PYTHON, os.path.join(HERE, "aiortc_offerer.py")], "aiortc")
        return self.offerer

    def start_chromium(self):
        self.offerer = self.lab.spawn(self.remote_ns, [PYTHON, os.path.join(HERE, "chromium_offerer.py"), "--grant"],
                                      "chromium")
        return self.offerer

    def start_firefox(self):
        self.offerer = self.lab.spawn(self.remote_ns, [PYTHON, os.path.join(HERE, "firefox_offerer.py")], "firefox")
        return self.offerer

    def signal(self):
        """Carries the offer to grenlow and grenlow's answer back."""
        offer = self.offerer.read_line(60)
        self.grenlow.write_line(offer)
        answer = self.grenlow.read_line(ANSWER_TIMEOUT)
        self.offerer.write_line(answer)
        return offer, answer

    def wait_open(self, timeout=30):
        return self.grenlow.wait_log(r"Data channel 'data'-'\d+' open\.", timeout)

    def roundtrip(self, payload, timeout=5.0, tries=3):
        """Sends one datagram into grenlow-offer's bridge and waits for the echo
        that comes back through grenlow and the echo service."""
        for _ in range(tries):
            self.client.send(payload)
            self.client.settimeout(timeout / tries)
            try:
                while True:
                    data = self.client.recv(70000)
                    if data == payload:
                        return True
            except socket.timeout:
                continue
        return False

    def records(self, target="osprel"):
        """grenlow's log records of `target` as "LEVEL message"."""
        with self.grenlow.lock:
            lines = list(self.grenlow.stderr)
        return records_of(lines, target)


def decode_description(text):
    value = json.loads(base64.b64decode(text, validate=True))
    return value["type"], value["sdp"]


RECORD = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (TRACE|DEBUG|INFO |WARN |ERROR) (\S+)\] (.*)$")


def records_of(lines, target="osprel"):
    out = []
    for line in lines:
        match = RECORD.match(line)
        if match and match.group(2) == target:
            out.append(f"{match.group(1).strip()} {match.group(3)}")
    return out


def thread_affinities(pid):
    """(thread name, allowed cores) for every thread of process `pid`."""
    out = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().rstrip("\n")
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                allowed = next(line.split(":", 1)[1].strip() for line in f if line.startswith("Cpus_allowed_list"))
        except (OSError, StopIteration):
            continue
        out.append((name, allowed))
    return out
