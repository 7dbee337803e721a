"""Shared pieces of the hostile-input and loss tests: a connected tunnel
(grenlow with its echo service in one namespace, offer_peer in the other),
sockets made inside a namespace (raw IPv4 to send as any address, AF_PACKET
to watch the veth), numbered round trips through the whole path, and the
process's memory and UDP counters.

Builds on tests/e2e/tunnel_lab.py; every wait is bounded.
"""

import ctypes
import os
import re
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import tunnel_lab  # noqa: E402
Tunnel = tunnel_lab.Tunnel

CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003  # only taps on every protocol see outgoing packets
ETH_P_IP = 0x0800
PEER_CHANNEL_OPEN = r'channel "data" open, id \d+, opened by the peer'
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def socket_in(ns, family, kind, proto=0):
    """A socket of any family that belongs to network namespace `ns`, made
    on a short-lived thread that entered it."""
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
        try:
            result["socket"] = socket.socket(family, kind, proto)
        except OSError as error:
            result["error"] = error

    thread = threading.Thread(target=make)
    thread.start()
    thread.join(10)
    if "error" in result:
        raise result["error"]
    return result["socket"]


def connect(tunnel, timeout=30, **config):
    """Starts the echo service, grenlow and offer_peer, signals, and waits
    until the channel is open on both sides. Returns the answer's SDP."""
    tunnel.start_echo()
    tunnel.start_grenlow(**config)
    tunnel.start_offer_peer()
    _, answer = tunnel.signal()
    tunnel.wait_open(timeout)
    tunnel.offerer.wait_log(PEER_CHANNEL_OPEN, timeout)
    return tunnel_lab.decode_description(answer)[1]


def selected_pair(tunnel):
    """grenlow's selected pair as ((local ip, port), (remote ip, port))."""
    tunnel.grenlow.wait_log(r"ICE: selected pair ", 10)
    pattern = re.compile(r"ICE: selected pair \S+ ([\d.]+):(\d+) <-> \S+ ([\d.]+):(\d+)")
    with tunnel.grenlow.lock:
        for line in tunnel.grenlow.stderr:
            match = pattern.search(line)
            if match:
                return (match.group(1), int(match.group(2))), (match.group(3), int(match.group(4)))
    raise AssertionError("no selected pair in grenlow's log")


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def udp_counters(pid):
    """The Udp line of /proc/<pid>/net/snmp (the counters of the process's
    namespace) as a dict."""
    with open(f"/proc/{pid}/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return {name: int(value) for name, value in zip(rows[0][1:], rows[1][1:])}


def log_records(tunnel, levels=("WARN", "ERROR")):
    """grenlow's log records (any target) at the given levels."""
    with tunnel.grenlow.lock:
        lines = list(tunnel.grenlow.stderr)
    return [line for line in lines if re.match(r"^\[\S+ (%s)\s" % "|".join(levels), line)]


def sanitizer_reports(tunnel):
    out = []
    for process in tunnel.lab.processes:
        with process.lock:
            text = "\n".join(process.stderr)
        if any(marker in text for marker in SANITIZER_MARKERS):
            out.append(f"{process.name}:\n{text[-4000:]}")
    return out


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class RawSender:
    """Sends UDP datagrams with any source address and port from inside a
    namespace (IPv4 headers written here; at most one link MTU)."""

    def __init__(self, ns):
        self.sock = socket_in(ns, socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.ident = 0

    def send(self, source, destination, payload):
        self.ident = (self.ident + 1) & 0xFFFF
        udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
        src = socket.inet_aton(source[0])
        dst = socket.inet_aton(destination[0])
        pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_UDP, len(udp))
        udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), self.ident, 0x4000, 64,
                             socket.IPPROTO_UDP, 0, src, dst)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        self.sock.sendto(header + udp, (destination[0], 0))

    def close(self):
        self.sock.close()


class Capture:
    """Records the UDP datagrams that cross interface `ifname` of `ns`, in
    both directions, as (source, destination, payload)."""

    def __init__(self, ns, ifname="eth0"):
        self.sock = socket_in(ns, socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, ETH_P_ALL))
        self.sock.settimeout(0.2)
        self.datagrams = []
        self.times = []  # monotonic, one per datagram
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                packet, address = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            if address[1] != ETH_P_IP or len(packet) < 28 or packet[9] != socket.IPPROTO_UDP:
                continue
            header = (packet[0] & 0x0F) * 4
            sport, dport, length = struct.unpack("!HHH", packet[header:header + 6])
            payload = packet[header + 8:header + length]
            source = (socket.inet_ntoa(packet[12:16]), sport)
            destination = (socket.inet_ntoa(packet[16:20]), dport)
            with self.lock:
                self.datagrams.append((source, destination, payload))
                self.times.append(time.monotonic())

    def between(self, source, destination):
        with self.lock:
            return [p for s, d, p in self.datagrams if s == source and d == destination]

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class RoundTrips:
    """Numbered datagrams sent into offer_peer's bridge at a fixed rate; the
    echoes that come back through grenlow and its echo service are matched
    by number and content, and timed."""

    HEADER = struct.Struct("!IQ")  # number, send time in ns

    def __init__(self, tunnel, size=500):
        self.sock = tunnel.client
        self.size = size
        self.sent = {}
        self.rtts = {}
        self.arrivals = []  # monotonic time of each echo taken
        self.wrong = 0
        self.refused = 0  # sends the bridge refused (ICMP port unreachable)

    def body(self, key):
        return bytes((key + i) % 251 for i in range(self.size - self.HEADER.size))

    def run(self, count, rate, drain=1.5):
        """Sends `count` datagrams at `rate` a second while receiving, then
        waits up to `drain` seconds for the last echoes."""
        self.sock.settimeout(0.01)
        start = time.monotonic()
        number = 0
        bodies = {}
        end = None
        while True:
            now = time.monotonic()
            if number < count and now >= start + number / rate:
                body = bodies.setdefault(number % 251, self.body(number % 251))
                self.sent[number] = time.monotonic_ns()
                try:
                    self.sock.send(self.HEADER.pack(number, self.sent[number]) + body)
                except ConnectionRefusedError:  # the bridge is gone: the peer's run ended
                    self.refused += 1
                number += 1
                continue
            if number == count and end is None:
                end = now + drain
            if end is not None and (now >= end or len(self.rtts) == count):
                break
            try:
                data = self.sock.recv(70000)
            except socket.timeout:
                continue
            except ConnectionRefusedError:
                self.refused += 1
                continue
            self._take(data, bodies)

    def _take(self, data, bodies):
        received = time.monotonic_ns()
        if len(data) != self.size:
            self.wrong += 1
            return
        number, sent_ns = self.HEADER.unpack_from(data)
        if self.sent.get(number) != sent_ns or data[self.HEADER.size:] != bodies.get(number % 251):
            self.wrong += 1
            return
        if number not in self.rtts:
            self.rtts[number] = (received - sent_ns) / 1e6
            self.arrivals.append(received / 1e9)

    def arrival_rate(self):
        """Echoes a second while they were arriving."""
        if len(self.arrivals) < 2:
            return 0.0
        return (len(self.arrivals) - 1) / (self.arrivals[-1] - self.arrivals[0])

    def delivered(self):
        return len(self.rtts) / len(self.sent)

    def percentile(self, share):
        values = sorted(self.rtts.values())
        return values[min(len(values) - 1, int(share * len(values)))]
