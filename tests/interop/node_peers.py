"""The Node.js peers of the interop tests (tests/interop/node: libdatachannel
through node-datachannel, and werift): where node and the scripts are, why a
test must skip when they cannot run, and the two runs the tests share: a peer
offering to the real grenlow, and our grenlow-offer offering to a peer."""

import json
import os
import re
import shutil
import signal
import sys
import unittest

import netlab

sys.path.insert(0, os.path.join(netlab.REPO, "tests", "e2e"))
import tunnel_lab  # noqa: E402

FOLDER = os.path.join(netlab.ROOT, "node")
MODULES = os.path.join(FOLDER, "node_modules")

# What each package must have put in node_modules; node-datachannel's native
# part comes prebuilt in its platform package.
REQUIRED = {
    "node-datachannel": ["node-datachannel/package.json",
                         "@node-datachannel/linux-x64-gnu/node_datachannel.node"],
    "werift": ["werift/package.json"],
}

EXPECTED_CHANNEL = {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                    "maxPacketLifeTime": None, "negotiated": False}
ACKNOWLEDGED = r'channel "data" acknowledged by the peer'
PEER_CHANNEL_OPEN = r'channel "data" open, id \d+, opened by the peer'
EXIT_WAIT = 30


def node_binary():
    return os.environ.get("NODE_BIN") or shutil.which("node")


def skip_reason(package):
    """None when `package`'s peer can run, else why not."""
    if not node_binary():
        return "needs Node.js (node on PATH, or NODE_BIN)"
    for path in REQUIRED[package]:
        if not os.path.exists(os.path.join(MODULES, path)):
            return f"{package} is not installed: run npm ci in tests/interop/node"
    return None


def spawn(lab, ns, script, role, *extra):
    """Starts tests/interop/node/`script` in namespace `ns`."""
    args = [node_binary(), os.path.join(FOLDER, script), "--role", role, *extra]
    return lab.spawn(ns, args, f"{os.path.splitext(script)[0]}-{role}")


def setup_role(sdp):
    match = re.search(r"^a=setup:(\w+)\r?$", sdp, re.MULTILINE)
    assert match, sdp
    return match.group(1)


def candidate_addresses(sdp):
    return re.findall(r"^a=candidate:\S+ \d+ \S+ \d+ (\S+) \d+ typ", sdp, re.MULTILINE)


class NodePeerCase(unittest.TestCase):
    PACKAGE = None  # the npm package the peer runs on
    SCRIPT = None  # its script in tests/interop/node

    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")
        reason = skip_reason(self.PACKAGE)
        if reason:
            self.skipTest(reason)

    def assert_channel(self, channels, we_are_client, unexposed=()):
        """Exactly one channel, ours, with every property the peer's stack
        tells exact (the others named as unexposed), and a stream id of the
        parity RFC 8832 gives our DTLS role: even for the client."""
        self.assertEqual(len(channels), 1, channels)
        channel = channels[0]
        self.assertEqual(set(EXPECTED_CHANNEL) - set(channel), set(unexposed), channel)
        self.assertEqual({key: channel[key] for key in EXPECTED_CHANNEL if key in channel},
                         {key: value for key, value in EXPECTED_CHANNEL.items() if key not in unexposed})
        self.assertEqual(channel["id"] % 2, 0 if we_are_client else 1, channel)

    def offer_to_grenlow(self, tag, subnet):
        """The peer offers to the real grenlow, which has a UDP echo service
        behind it; returns the tunnel, the peer's report and both SDPs once
        the peer has ended."""
        if not os.environ.get("GRENLOW_BIN"):
            self.skipTest("set GRENLOW_BIN to the grenlow binary")
        t = tunnel_lab.Tunnel(tag, subnet)
        self.addCleanup(t.close)
        t.start_echo()
        t.start_grenlow()
        t.offerer = spawn(t.lab, t.remote_ns, self.SCRIPT, "offer", "--timeout", "30")
        offer, answer = (tunnel_lab.decode_description(text)[1] for text in t.signal())
        report = json.loads(t.offerer.read_line(120))
        self.assertEqual(t.offerer.wait(20), 0, t.offerer.log_text())
        # Non-trickle, no STUN: the offer's candidates are the namespace's address.
        self.assertEqual(set(candidate_addresses(offer)), {f"10.{subnet}.2"}, offer)
        return t, report, offer, answer

    def offer_to_peer(self, tag, sizes):
        """Our grenlow-offer offers to the peer answering and echoing; datagrams
        of `sizes` go into grenlow-offer's UDP bridge. Returns the datagrams'
        fate, the peer's report, grenlow-offer and both SDPs."""
        lab = netlab.Lab(tag)
        self.addCleanup(lab.close)
        a = lab.namespace("a")
        b = lab.namespace("b")
        lab.link(a, "10.77.11.1", b, "10.77.11.2")
        offerer = lab.spawn(a, [netlab.offer_peer_binary(), "--listen", "127.0.0.1:40000", "--timeout", "30"],
                            "grenlow-offer")
        answerer = spawn(lab, b, self.SCRIPT, "answer", "--timeout", "30", "--lifetime", "120")
        offer, answer = netlab.exchange(offerer, answerer)
        self.assertEqual(candidate_addresses(answer), ["10.77.11.2"], answer)
        offerer.wait_log(PEER_CHANNEL_OPEN, 30)
        echoed = netlab.probe_udp(lab, a, 40000, sizes)
        answerer.popen.stdin.close()
        report = json.loads(answerer.read_line(30))
        self.assertEqual(answerer.wait(20), 0, answerer.log_text())
        offerer.signal(signal.SIGTERM)
        self.assertEqual(offerer.wait(10), 0, offerer.log_text())
        return echoed, report, offerer, offer, answer
