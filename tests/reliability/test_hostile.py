"""Hostile input against a live session: with grenlow connected to
offer_peer across a veth link, an attacker on the peer's side of the link
aims junk at grenlow's ICE port (random datagrams, malformed STUN, truncated,
tampered and replayed DTLS records, sent from a stranger's address and, with
a raw socket, from the peer's own address and port), or the local service
floods grenlow's local UDP socket with datagrams of every size.

After each attack the session must be the same one (same ICE pair, no state
change, no error record), datagrams must still cross both ways whole, replayed
records must not deliver anything twice, and grenlow's resident memory must
stay within RSS_GROWTH_KIB of what it was before.
"""

import hashlib
import hmac
import os
import random
import signal
import socket
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rel_lab  # noqa: E402

# Resident memory may grow this much across an attack. What grenlow keeps per
# datagram is bounded: two queues of 128 entries of at most 2040 bytes
# (0.5 MiB), SCTP's send buffer (at most 512 KiB) and receive window (1 MiB),
# libnice's and OpenSSL's per-packet buffers (freed at once). Anything that
# grows with the number of hostile datagrams (tens of thousands of them, over
# 100 MiB in the flood) goes past this within one attack; the margin covers
# the allocator keeping freed pages.
RSS_GROWTH_KIB = 8 * 1024
# AddressSanitizer keeps freed memory in its quarantine, 256 MiB by default:
# how much of it a flood fills, and how far the shadow and allocator
# metadata around it then go past it, depends on how fast the machine
# floods (288-311 MiB seen, on 6 and on 15 cores). grenlow under a sanitizer
# runs here with a small quarantine that any flood fills, so what is left of
# the growth is grenlow's own again: the bound is RSS_GROWTH_KIB plus the
# quarantine and half as much again for its shadow and metadata (22 MiB in
# all seen on 15 cores, with 16 MiB of quarantine). Use-after-free is still
# caught within the last 16 MiB freed.
SANITIZER_QUARANTINE_MIB = 16
SANITIZER_ASAN_OPTIONS = f"quarantine_size_mb={SANITIZER_QUARANTINE_MIB}:thread_local_quarantine_size_kb=256"
SANITIZER_GROWTH_KIB = SANITIZER_QUARANTINE_MIB * 1024 * 3 // 2
TRIPS = 200  # round trips before and after each attack, at 200 a second
STUN_COOKIE = 0x2112A442


def stun(kind, attributes=b"", length=None, cookie=STUN_COOKIE, transaction=None):
    transaction = transaction if transaction is not None else os.urandom(12)
    length = len(attributes) if length is None else length
    return struct.pack("!HHI", kind, length, cookie) + transaction + attributes


def attribute(kind, value, length=None, pad=True):
    length = len(value) if length is None else length
    padding = b"\0" * (-len(value) % 4) if pad else b""
    return struct.pack("!HH", kind, length) + value + padding


def with_integrity(kind, attributes, key, fingerprint=True, integrity_ok=True, fingerprint_ok=True):
    """A STUN message with MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) and
    FINGERPRINT, either of them wrong on request."""
    body = attributes
    header_length = len(body) + 24
    transaction = os.urandom(12)
    mac = hmac.new(key, stun(kind, body, length=header_length, transaction=transaction), hashlib.sha1).digest()
    if not integrity_ok:
        mac = bytes(b ^ 0x5A for b in mac)
    body += attribute(0x0008, mac)
    if fingerprint:
        message = stun(kind, body, length=len(body) + 8, transaction=transaction)
        crc = (zlib.crc32(message) ^ 0x5354554E) & 0xFFFFFFFF
        if not fingerprint_ok:
            crc ^= 1
        body += attribute(0x8028, struct.pack("!I", crc))
    return stun(kind, body, transaction=transaction)


def malformed_stun_messages(session):
    """STUN messages that break the format in every field a parser reads;
    some carry the session's real user name and key, so they get past the
    first checks."""
    user = f"{session['local_ufrag']}:{session['remote_ufrag']}".encode()
    key = session["local_pwd"].encode()
    username = attribute(0x0006, user)
    priority = attribute(0x0024, struct.pack("!I", 1853824767))
    controlling = attribute(0x802A, os.urandom(8))
    good = username + priority + controlling
    out = [stun(0x0001)[:n] for n in range(0, 20, 3)]  # short headers
    out += [
        stun(0x0001, good, length=len(good) + 400),  # length past the end
        stun(0x0001, good, length=len(good) - 3),  # length not a multiple of 4
        stun(0x0001, good + b"\0\0", length=len(good) + 2),
        stun(0x0001, attribute(0x0006, user, length=0xFFFF)),  # attribute past the end
        stun(0x0001, attribute(0x0006, b"", length=0xFFFC, pad=False)),
        stun(0x0001, username + attribute(0x0024, b"\1\2\3\4", length=len(good))),
        stun(0x0001, attribute(0x0006, b"\xff" * 600)),  # user name far too long
        stun(0x0001, good, cookie=0x12345678),  # RFC 3489 style
        stun(0x0001, good),  # no integrity
        with_integrity(0x0001, good, key, integrity_ok=False),
        with_integrity(0x0001, good, key, fingerprint_ok=False),
        with_integrity(0x0001, attribute(0x0006, b"nobody:nobody") + priority + controlling, key),
        with_integrity(0x0001, username + attribute(0x0024, b"\1"), key),  # PRIORITY of 1 byte
        with_integrity(0x0001, username + priority + attribute(0x802A, b"\1\2\3\4"), key),  # short tie-breaker
        with_integrity(0x0001, good + attribute(0x0003, b"\0\0\0\0"), key),  # unknown comprehension-required
        with_integrity(0x0001, good + attribute(0x0025, b"") + attribute(0x8029, os.urandom(8)), key),  # both roles
        stun(0x0001, good + attribute(0x0008, os.urandom(20)) + attribute(0x0008, os.urandom(20))),
        stun(0x0101, attribute(0x0020, b"\0\x07\x12\x34", length=4)),  # answer to nothing, bad family
        stun(0x0101, attribute(0x0020, b"\0\x01\x12")),  # short XOR-MAPPED-ADDRESS
        stun(0x0111, attribute(0x0009, b"", length=0)),  # error response, empty ERROR-CODE
        stun(0x0111, attribute(0x0009, b"\0\0\x06\x63" + b"x" * 700)),
        stun(0x0011),  # indication
        stun(0x3FFF, good),  # unknown method and class
        stun(0x0001, good + attribute(0x8028, b"\0\0\0\0") + username),  # FINGERPRINT not last
    ]
    return out


def stun_error_code(message):
    """The ERROR-CODE of a STUN error response, or None."""
    if message[:2] != b"\x01\x11":
        return None
    at = 20
    while at + 4 <= len(message):
        kind, length = struct.unpack("!HH", message[at:at + 4])
        if kind == 0x0009 and length >= 4:
            return message[at + 6] * 100 + message[at + 7]
        at += 4 + length + (-length % 4)
    return None


def dtls_variants(record):
    """Broken copies of one captured DTLS record: cut short, lengths that lie,
    tampered bytes, an epoch or sequence number far ahead."""
    if len(record) < 14:
        return []
    body_length = struct.unpack("!H", record[11:13])[0]
    out = [record[:n] for n in (1, 3, 11, 13, 14, len(record) // 2, len(record) - 1)]
    for length in (0, 1, body_length + 1, 0x4000, 0xFFFF):
        out.append(record[:11] + struct.pack("!H", length) + record[13:])
    out.append(record[:-1] + bytes([record[-1] ^ 0x01]))  # authentication tag
    out.append(record[:13] + bytes([record[13] ^ 0x80]) + record[14:])
    out.append(record[:3] + b"\xff\xff" + record[5:])  # epoch
    out.append(record[:5] + b"\xff" * 6 + record[11:])  # sequence number at its end
    out.append(record[:1] + b"\x01\x00" + record[3:])  # version
    out.append(record + record[:13])  # a second record, header only
    # Bodies too short for the cipher's nonce and tag, under sequence numbers
    # ahead of the replay window (a copy's own number is dropped as a replay
    # before anything else is looked at).
    sequence = int.from_bytes(record[5:11], "big")
    for i, size in enumerate((1, 8, 15, 16, 23)):
        ahead = ((sequence + 1000 + i) % (1 << 48)).to_bytes(6, "big")
        out.append(record[:5] + ahead + struct.pack("!H", size) + record[13:13 + size].ljust(size, b"\x00"))
    return out


def client_hello_garbage(count):
    """Datagrams shaped like a DTLS ClientHello (handshake record, epoch 0,
    message type 1) with random contents."""
    out = []
    for sequence in range(count):
        body = bytes([1]) + os.urandom(random.randint(0, 300))
        out.append(struct.pack("!BHH6sH", 22, 0xFEFD, 0, sequence.to_bytes(6, "big"), len(body)) + body)
    return out


class Attacker:
    """Sends from the peer's side of the link: a stranger's socket (any size;
    the kernel fragments) and a raw socket that writes the peer's own address
    and port."""

    def __init__(self, ns, target, peer):
        self.target = target
        self.peer = peer
        self.stranger = rel_lab.socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger.bind((peer[0], 0))
        self.raw = rel_lab.RawSender(ns)
        self.sent = 0

    def as_peer(self, payload):
        self.raw.send(self.peer, self.target, payload)
        self.sent += 1

    def as_stranger(self, payload):
        self.stranger.sendto(payload, self.target)
        self.sent += 1

    def both(self, payloads, repeat=1):
        for _ in range(repeat):
            for payload in payloads:
                self.as_peer(payload)
                self.as_stranger(payload)
                if self.sent % 200 == 0:
                    time.sleep(0.005)  # within the socket's receive buffer

    def close(self):
        self.stranger.close()
        self.raw.close()


def random_datagrams(case, attacker):
    """Random bytes of random sizes from the peer's address (every first
    byte, so every demultiplexing branch) and up to 65507 bytes from a
    stranger."""
    rng = random.Random(11)
    for n in range(3000):
        size = rng.randint(0, 1400)
        first = bytes([n % 256]) if size else b""  # every demultiplexing range: STUN, DTLS, RTP, other
        attacker.as_peer(first + rng.randbytes(max(size - 1, 0)))
        if n % 200 == 199:
            time.sleep(0.005)
    for size in [0, 1, 20, 1500, 9000, 30000, 65507] * 10:
        attacker.as_stranger(rng.randbytes(size))


def malformed_stun(case, attacker):
    """Malformed STUN from both addresses, 20 times over."""
    attacker.both(malformed_stun_messages(case.session), repeat=20)
    # The raw path reaches the ICE agent: a well-formed check from the
    # peer's address and port is answered (sent again if it met a receive
    # buffer still full of the junk before it). The answer may be an error:
    # the checks above that carry a role and a random tie-breaker can make
    # the agent change roles (RFC 8445 role conflict), after which ours gets
    # 487 until the real peer's next check settles the roles again.
    user = f"{case.session['local_ufrag']}:{case.session['remote_ufrag']}".encode()
    for _ in range(5):
        time.sleep(0.2)
        check = with_integrity(0x0001, attribute(0x0006, user) + attribute(0x0024, struct.pack("!I", 1853824767))
                               + attribute(0x802A, os.urandom(8)), case.session["local_pwd"].encode())
        attacker.as_peer(check)
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            if [p for p in case.capture.between(attacker.target, attacker.peer)
                    if p[8:20] == check[8:20] and (p[:2] == b"\x01\x01" or stun_error_code(p) == 487)]:
                return
            time.sleep(0.05)
    case.fail("no answer to a well-formed check sent as the peer")


def replayed_dtls(case, attacker):
    """Every datagram the peer sent grenlow so far (STUN checks, the DTLS
    handshake, records of application data), and grenlow's own records sent
    back to it, all from the peer's address; nothing may arrive twice."""
    peer, target = attacker.peer, attacker.target
    theirs = case.capture.between(peer, target)
    ours = case.capture.between(target, peer)
    case.assertGreater(len([p for p in theirs if 20 <= p[0] <= 63]), TRIPS, "the peer's DTLS records were captured")
    case.assertGreater(len(ours), TRIPS)
    before = case.tunnel.echo.count()
    for _ in range(3):
        for payload in theirs + ours:
            attacker.as_peer(payload)
            if attacker.sent % 200 == 0:
                time.sleep(0.005)
    time.sleep(1)
    case.assertEqual(case.tunnel.echo.count(), before, "a replayed record delivered a datagram again")


def truncated_dtls(case, attacker):
    """Cut, tampered and lying copies of the peer's records from its own
    address, and ClientHello-shaped garbage from both addresses."""
    theirs = [p for p in case.capture.between(attacker.peer, attacker.target) if 20 <= p[0] <= 63]
    handshake = [p for p in theirs if p[0] == 22][:4]
    data = [p for p in theirs if p[0] == 23][-40:]
    case.assertTrue(handshake and data, "the peer's handshake and data records were captured")
    for record in handshake + data:
        for variant in dtls_variants(record):
            attacker.as_peer(variant)
        time.sleep(0.002)
    attacker.both(client_hello_garbage(300))


def local_flood(case, attacker):
    """The local service sends grenlow datagrams of every size from 0 to
    65507 bytes as fast as it can for FLOOD_SECONDS."""
    rng = random.Random(12)
    sizes = [0, 1, 64, 500, 1200, 2040, 2041, 4096, 9000, 32768, 65507]
    blobs = {size: rng.randbytes(size) for size in sizes}
    end = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < end and attacker.sent < 200_000:
        size = sizes[attacker.sent % len(sizes)] if attacker.sent % 3 else rng.randint(0, 65507)
        case.tunnel.echo.send_to_tool(blobs.get(size) or rng.randbytes(size))
        attacker.sent += 1
    case.assertGreater(attacker.sent, 5000, "the flood was a flood")


FLOOD_SECONDS = 2.5

# One test each.
ATTACKS = [random_datagrams, malformed_stun, replayed_dtls, truncated_dtls, local_flood]


class HostileInput(unittest.TestCase):
    def setUp(self):
        if not rel_lab.tunnel_lab.can_use_netns():
            self.skipTest("needs root and ip netns (network namespaces)")

    def start_session(self, tag):
        t = rel_lab.Tunnel(tag, "81.3")
        self.addCleanup(t.close)
        self.tunnel = t
        self.capture = rel_lab.Capture(t.remote_ns)  # from before the handshake
        self.addCleanup(self.capture.close)
        answer = rel_lab.connect(t, TimeoutCountMax=100000)
        self.local, self.remote = rel_lab.selected_pair(t)
        self.session = {"local_ufrag": sdp_value(answer, "ice-ufrag"), "local_pwd": sdp_value(answer, "ice-pwd"),
                        "remote_ufrag": sdp_value(offer_of(t), "ice-ufrag")}
        return t

    def round_trips(self):
        """TRIPS numbered datagrams at 200 a second; every one must come back
        whole (at most 2 % lost on this idle path)."""
        trips = rel_lab.RoundTrips(self.tunnel, 300)
        trips.run(TRIPS, 200)
        self.assertEqual(trips.wrong, 0, "echoes are whole and each is one we sent")
        self.assertGreaterEqual(trips.delivered(), 0.98, self.tunnel.grenlow.log_text())
        return trips

    def drain_client(self, quiet=0.3, limit=10):
        """Reads what the bridge still delivers (the tail of a flood) until it
        has been quiet for `quiet` seconds."""
        sock = self.tunnel.client
        sock.settimeout(quiet)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                sock.recv(70000)
            except socket.timeout:
                return
        self.fail(f"the bridge still delivered after {limit} s")

    def check(self, attack):
        name = attack.__name__
        sanitized = rel_lab.tunnel_lab.grenlow_run.SANITIZED
        if sanitized:
            # Later options win: the quarantine set here, the rest as given.
            options = os.environ.get("ASAN_OPTIONS")
            os.environ["ASAN_OPTIONS"] = f"{options}:{SANITIZER_ASAN_OPTIONS}" if options else SANITIZER_ASAN_OPTIONS
            self.addCleanup(restore_environment, "ASAN_OPTIONS", options)
        t = self.start_session(name[:2])
        self.round_trips()
        pid = t.grenlow.popen.pid
        rss_before = rel_lab.vm_rss_kib(pid)
        udp_before = rel_lab.udp_counters(pid)
        attacker = Attacker(t.remote_ns, self.local, self.remote)
        self.addCleanup(attacker.close)
        started = time.monotonic()

        attack(self, attacker)

        duration = time.monotonic() - started
        time.sleep(0.5)
        self.assertIsNone(t.grenlow.popen.poll(), t.grenlow.log_text())
        # Taken by a socket of grenlow's namespace, or dropped at its full
        # receive buffer (not lost on the way, nor refused by a checksum).
        udp_after = rel_lab.udp_counters(pid)
        arrived = (udp_after["InDatagrams"] - udp_before["InDatagrams"]) + (
            udp_after["RcvbufErrors"] - udp_before["RcvbufErrors"])
        self.assertGreaterEqual(arrived, attacker.sent, "every hostile datagram reached a socket")
        self.drain_client()
        self.round_trips()
        rss_after = rel_lab.vm_rss_kib(pid)
        bound = RSS_GROWTH_KIB + (SANITIZER_GROWTH_KIB if sanitized else 0)
        print(f"HOSTILE-FIGURES {name}: {attacker.sent} datagrams in "
              f"{duration:.1f} s, VmRSS {rss_before} -> {rss_after} KiB", file=sys.stderr, flush=True)
        self.assertLessEqual(rss_after - rss_before, bound, f"VmRSS {rss_before} -> {rss_after} KiB")

        # The same session: one selected pair, no state change, no error.
        with t.grenlow.lock:
            lines = list(t.grenlow.stderr)
        self.assertEqual(len([line for line in lines if "ICE: selected pair" in line]), 1, lines[-30:])
        for state in ("disconnected", "failed", "closed"):
            self.assertFalse([line for line in lines if f"State changed: {state}" in line], lines[-30:])
        self.assertEqual(rel_lab.log_records(t, ("ERROR",)), [])
        warnings = rel_lab.log_records(t, ("WARN",))
        if attack is local_flood:
            # Oversized datagrams are told about at most once a second.
            self.assertTrue(warnings)
            self.assertLessEqual(len(warnings), duration + 2, warnings)
            self.assertTrue(all("Unable to save to the buffer: dropped " in w for w in warnings), warnings)
        else:
            self.assertEqual(warnings, [])
        self.assertEqual(rel_lab.sanitizer_reports(t), [])
        # And the run still ends the ordinary way.
        t.grenlow.signal(signal.SIGTERM)
        self.assertEqual(t.grenlow.wait(5), 0, t.grenlow.log_text())


def restore_environment(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


def sdp_value(sdp, name):
    for line in sdp.splitlines():
        if line.startswith(f"a={name}:"):
            return line.split(":", 1)[1].strip()
    raise AssertionError(f"no a={name} in\n{sdp}")


def offer_of(tunnel):
    """The offer's SDP, from grenlow's "Read offer:" record."""
    with tunnel.grenlow.lock:
        line = next(line for line in tunnel.grenlow.stderr if "Read offer: " in line)
    return rel_lab.tunnel_lab.decode_description(line.split("Read offer: ", 1)[1].strip())[1]


def _make_test(attack):
    def test(self):
        self.check(attack)
    test.__doc__ = attack.__doc__.strip().splitlines()[0]
    return test


for _attack in ATTACKS:
    setattr(HostileInput, f"test_{_attack.__name__}", _make_test(_attack))


if __name__ == "__main__":
    unittest.main(verbosity=2)
