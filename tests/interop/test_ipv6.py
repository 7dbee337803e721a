"""grenlow on the networks users have: IPv6-only and dual-stack hosts with
pion, aiortc and Chromium offering, a host without IPv6 given an IPv6-only
offer, and a local service on ::1. grenlow runs in one network namespace
with its echo service, the offering peer in another, joined by one veth.

Addresses are unique-local (fd00::/8) and IPv4 of 10/8, inside the
namespaces only."""

import base64
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

import netlab
import pion
import test_turn

sys.path.insert(0, os.path.join(netlab.REPO, "tests", "e2e"))
import tunnel_lab  # noqa: E402

NO_IPV6 = "no candidate pair: the offer has IPv6 candidates only and this host has no IPv6 address"
SELECTED = re.compile(r"ICE: selected pair \w+ (\S+):\d+ <-> \w+ (\S+):\d+")

UDP6_ECHO = r"""
import socket, sys, time
sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
sock.bind(("::1", int(sys.argv[1])))
sock.settimeout(1)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        data, peer = sock.recvfrom(70000)
    except socket.timeout:
        continue
    sock.sendto(data, peer)
"""


def sysctl(ns, setting):
    netlab.run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting)


class Site:
    """Two namespaces, `tool` (grenlow and its echo service) and `remote`
    (the offering peer), on one veth with the address families asked for."""

    def __init__(self, tag, subnet, tool_families, remote_families):
        self.lab = netlab.Lab(tag)
        self.dir = tempfile.TemporaryDirectory()
        self.echo = None
        self.grenlow = None
        self.offerer = None
        self.tool_ns = self.lab.namespace("t")
        self.remote_ns = self.lab.namespace("r")
        self.addresses = {4: (f"10.{subnet}.1", f"10.{subnet}.2"), 6: (f"fd00:{subnet.replace('.', ':')}::1",
                                                                       f"fd00:{subnet.replace('.', ':')}::2")}
        self.lab.links += 1
        temp_a = f"{self.lab.prefix}a{self.lab.links}"[:15]
        temp_b = f"{self.lab.prefix}b{self.lab.links}"[:15]
        netlab.run("ip", "link", "add", temp_a, "type", "veth", "peer", "name", temp_b)
        for ns, temp, families, index in ((self.tool_ns, temp_a, tool_families, 0),
                                          (self.remote_ns, temp_b, remote_families, 1)):
            netlab.run("ip", "link", "set", temp, "netns", ns)
            netlab.run("ip", "-n", ns, "link", "set", temp, "name", "eth0")
            if 6 not in families:
                # No IPv6 on the link, link-local included: a host without
                # IPv6 but for its loopback ::1.
                sysctl(ns, "net.ipv6.conf.eth0.disable_ipv6=1")
            else:
                # The link-local address is usable as soon as the link is up.
                sysctl(ns, "net.ipv6.conf.eth0.accept_dad=0")
            for family in families:
                netlab.add_address(ns, "eth0", self.addresses[family][index], 24 if family == 4 else 64)
            netlab.run("ip", "-n", ns, "link", "set", "eth0", "up")
            if 6 in families:
                # Browsers gather IPv6 only where a default route exists; it
                # leads to the other namespace and nowhere else.
                netlab.run("ip", "-n", ns, "-6", "route", "add", "default", "dev", "eth0")

    def close(self):
        if self.echo:
            self.echo.close()
        self.lab.close()
        self.dir.cleanup()

    def start_grenlow(self, env=None, **config):
        if self.echo is None and "Port" not in config:
            self.echo = tunnel_lab.EchoService(self.tool_ns)
        keys = {"Type": "UDP", "WebRTCMode": "Accept", "Address": "127.0.0.1",
                "Port": str(self.echo.port) if self.echo else "9", "ICEServers": []}
        keys.update(config)
        path = tunnel_lab.write_config(self.dir.name, **keys)
        self.grenlow = self.lab.spawn(self.tool_ns, [tunnel_lab.grenlow_binary(), path], "grenlow",
                                      env=env if env is not None else {"GRENLOW_LOG": "info",
                                                                       "GRENLOW_LOG_STYLE": "never"})
        return self.grenlow

    def signal(self):
        offer = self.offerer.read_line(60)
        self.grenlow.write_line(offer)
        answer = self.grenlow.read_line(tunnel_lab.ANSWER_TIMEOUT)
        self.offerer.write_line(answer)
        return tunnel_lab.decode_description(offer)[1], tunnel_lab.decode_description(answer)[1]

    def selected_pair(self, timeout=30):
        self.grenlow.wait_log(SELECTED.pattern, timeout)
        with self.grenlow.lock:
            for line in self.grenlow.stderr:
                match = SELECTED.search(line)
                if match:
                    return match.group(1), match.group(2)
        raise AssertionError("no selected pair")


def candidate_addresses(sdp):
    return [line.split()[4] for line in sdp.splitlines() if line.startswith("a=candidate:")]


class Ipv6(unittest.TestCase):
    def setUp(self):
        if not netlab.can_use_netns():
            self.skipTest("needs root and ip netns")
        if not os.environ.get("GRENLOW_BIN"):
            self.skipTest("set GRENLOW_BIN to the grenlow binary")

    def site(self, tag, subnet, tool, remote):
        site = Site(tag, subnet, tool, remote)
        self.addCleanup(site.close)
        return site

    def pion_binary(self):
        binary, reason = pion.pion_peer_binary()
        if not binary:
            self.skipTest(reason)
        return binary

    def pion_offers(self, site, network):
        site.offerer = site.lab.spawn(site.remote_ns, [self.pion_binary(), "--role", "offer", "--timeout", "30",
                                                        "--network", network], "pion")
        offer, answer = site.signal()
        report = json.loads(site.offerer.read_line(120))
        self.assertEqual(report["echoed"], {"binary": True, "empty_binary": True, "mtu_binary": True,
                                            "max_binary": True, "after_oversize": True}, site.grenlow.log_text())
        return offer, answer, report

    def assert_ipv6_pair(self, site):
        local, remote = site.selected_pair()
        self.assertTrue(local.startswith("fd00:") and remote.startswith("fd00:"), (local, remote))

    def test_ipv6_only_hosts_with_pion_offering(self):
        site = self.site("6p", "96.1", [6], [6])
        site.start_grenlow()
        offer, answer, report = self.pion_offers(site, "udp6")
        self.assertTrue(all(":" in a for a in candidate_addresses(offer)), offer)
        # Only IPv6: no loopback candidate for a host without other IPv4.
        self.assertEqual(candidate_addresses(answer), [site.addresses[6][0]], answer)
        self.assert_ipv6_pair(site)
        self.assertIn("fd00:", report["selected"])
        self.assertEqual(site.grenlow.wait(30), 0, site.grenlow.log_text())

    def test_ipv6_only_hosts_with_aiortc_offering(self):
        site = self.site("6a", "96.2", [6], [6])
        site.start_grenlow()
        site.offerer = site.lab.spawn(site.remote_ns, [netlab.PYTHON, os.path.join(tunnel_lab.HERE,
                                                                                  "aiortc_offerer.py")], "aiortc")
        offer, _ = site.signal()
        self.assertTrue(any(":" in a for a in candidate_addresses(offer)), offer)
        # aiortc reports grenlow's channel, then its messages.
        deadline = time.monotonic() + 30
        opened = False
        while time.monotonic() < deadline and not opened:
            event = json.loads(site.offerer.read_line(30))
            opened = event.get("event") == "channel" and event.get("label") == "data"
        self.assertTrue(opened, site.grenlow.log_text())
        site.grenlow.wait_log(r"Data channel 'data'-'\d+' open\.", 20)
        payload = bytes(range(200))
        echoed = False
        for _ in range(5):
            site.offerer.write_line(json.dumps({"send": base64.b64encode(payload).decode(), "on": "theirs"}))
            end = time.monotonic() + 2
            while time.monotonic() < end and not echoed:
                try:
                    event = json.loads(site.offerer.read_line(max(0.1, end - time.monotonic())))
                except AssertionError:
                    break
                echoed = event.get("event") == "message" and base64.b64decode(event["data"]) == payload
            if echoed:
                break
        self.assertTrue(echoed, site.grenlow.log_text())
        self.assertGreaterEqual(site.echo.count(), 1)
        self.assert_ipv6_pair(site)
        site.offerer.write_line(json.dumps({"close": True}))

    def test_ipv6_only_hosts_with_chromium_offering(self):
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("needs Debian's chromium")
        site = self.site("6c", "96.3", [6], [6])
        site.start_grenlow()
        site.offerer = site.lab.spawn(site.remote_ns, [netlab.PYTHON, os.path.join(tunnel_lab.HERE,
                                                                                  "chromium_offerer.py"), "--grant"],
                                      "chromium")
        offer, _ = site.signal()
        report = json.loads(site.offerer.read_line(120))
        self.assertTrue(all(report["echoed"].values()), (report, site.grenlow.log_text()))
        self.assert_ipv6_pair(site)

    def test_dual_stack_hosts(self):
        site = self.site("6d", "96.4", [4, 6], [4, 6])
        site.start_grenlow()
        offer, answer, report = self.pion_offers(site, "both")
        families = {":" in a for a in candidate_addresses(answer)}
        self.assertEqual(families, {True, False}, answer)
        local, remote = site.selected_pair()
        self.assertEqual(":" in local, ":" in remote, (local, remote))
        self.assertEqual(site.grenlow.wait(30), 0, site.grenlow.log_text())

    def test_host_without_ipv6_refuses_an_ipv6_only_offer_at_once(self):
        site = self.site("6n", "96.5", [4], [6])
        # The default log filter: the cause must show there.
        site.start_grenlow(env={"GRENLOW_LOG_STYLE": "never"})
        site.offerer = site.lab.spawn(site.remote_ns, [self.pion_binary(), "--role", "offer", "--timeout", "30",
                                                        "--network", "udp6"], "pion")
        offer = site.offerer.read_line(60)
        started = time.monotonic()
        site.grenlow.write_line(offer)
        status = site.grenlow.wait(10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNotEqual(status, 0)
        errors = [line for line in site.grenlow.stderr if " ERROR " in line]
        self.assertTrue(any(NO_IPV6 in line for line in errors), site.grenlow.log_text())

    def test_peer_never_heard_ends_the_run_soon_after_the_answer(self):
        # One link, two IPv4 subnets and no route between them: every check
        # fails to leave, either way.
        site = self.site("6u", "96.7", [4], [])
        netlab.add_address(site.remote_ns, "eth0", "10.97.7.2", 24)
        site.start_grenlow(env={"GRENLOW_LOG_STYLE": "never"})
        site.offerer = site.lab.spawn(site.remote_ns, [self.pion_binary(), "--role", "offer", "--timeout", "30"],
                                      "pion")
        site.signal()
        answered = time.monotonic()
        site.grenlow.wait_log(r"ERROR rtc\] ICE: no candidate pair: no connectivity check from the peer arrived", 10)
        site.grenlow.wait_log(r"ERROR osprel\] \[Connection\] Peer connection failed", 10)
        site.grenlow.wait(15)
        self.assertLess(time.monotonic() - answered, 10, site.grenlow.log_text())

    def test_link_local_offer_pairs_on_the_link(self):
        # grenlow-offer gathers on its link-local address alone: grenlow then
        # gathers on its own (its one interface) and pairs them.
        site = self.site("6k", "96.8", [6], [6])
        shown = netlab.run("ip", "-n", site.remote_ns, "-6", "addr", "show", "dev", "eth0", "scope", "link").stdout
        link_local = re.search(r"inet6 (fe80::[0-9a-f:]+)/", shown).group(1)
        site.start_grenlow()
        bridge = tunnel_lab.free_port(site.remote_ns)
        site.offerer = site.lab.spawn(site.remote_ns, [netlab.offer_peer_binary(), "--listen", f"127.0.0.1:{bridge}",
                                                        "--ice-listen", f"[{link_local}%eth0]:0", "--timeout", "30"],
                                      "grenlow-offer")
        offer, answer = site.signal()
        self.assertEqual(candidate_addresses(offer), [link_local])
        self.assertTrue(any(a.startswith("fe80:") for a in candidate_addresses(answer)), answer)
        local, remote = site.selected_pair()
        self.assertTrue(local.startswith("fe80:") and remote == link_local, (local, remote))
        site.grenlow.wait_log(r"Data channel 'data'-'\d+' open\.", 20)
        client = tunnel_lab.socket_in_namespace(site.remote_ns)
        self.addCleanup(client.close)
        client.connect(("127.0.0.1", bridge))
        client.settimeout(1)
        echoed = False
        for _ in range(5):
            client.send(b"on the link")
            try:
                echoed = client.recv(100) == b"on the link"
            except socket.timeout:
                continue
            if echoed:
                break
        self.assertTrue(echoed, site.grenlow.log_text())

    def test_turn_server_reached_over_ipv6(self):
        # Two IPv6-only peers that reach only the TURN server, each over
        # IPv6; coturn relays over IPv4 (libnice asks no address family, so
        # RFC 6156 gives IPv4), on its loopback: only relay-to-relay works.
        if shutil.which("turnserver") is None:
            self.skipTest("needs Debian's coturn")
        lab = netlab.Lab("6q")
        self.addCleanup(lab.close)
        a, t, b = lab.namespace("a"), lab.namespace("t"), lab.namespace("b")
        lab.link(a, "fd00:96:a::1", t, "fd00:96:a::2", prefix=64)
        lab.link(b, "fd00:96:b::1", t, "fd00:96:b::2", prefix=64, name_b="eth1")
        netlab.run("ip", "-n", t, "addr", "add", "fd00:96:c::1/128", "dev", "lo", "nodad")
        netlab.run("ip", "-n", t, "addr", "add", "10.96.12.1/32", "dev", "lo")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        server = lab.spawn(t, ["turnserver", "-n", "--no-cli", "--no-dtls", "--no-tls", "--fingerprint",
                               "--lt-cred-mech", f"--user={test_turn.USER}:{test_turn.PASSWORD}",
                               "--realm=grenlow.test", "--listening-ip=fd00:96:a::2", "--listening-ip=fd00:96:b::2",
                               "--relay-ip=fd00:96:c::1", "--relay-ip=10.96.12.1", "--listening-port=3478",
                               "--min-port=50000", "--max-port=50200", "--log-file=stdout", "--simple-log",
                               f"--pidfile={tmp.name}/turn.pid", "--allow-loopback-peers"], "turnserver", stdin=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "3478" not in netlab.run("ip", "netns", "exec", t, "ss", "-Hnlu").stdout:
            self.assertIsNone(server.popen.poll(), "turnserver ended")
            time.sleep(0.1)
        common = ["--ice-listen", "[::]:0", "--username", test_turn.USER, "--credential", test_turn.PASSWORD,
                  "--timeout", "30"]
        offerer = lab.spawn(a, [netlab.offer_peer_binary(), "--listen", "127.0.0.1:40000",
                                "--turn", "turn:[fd00:96:a::2]:3478?transport=udp"] + common, "offerer")
        answerer = lab.spawn(b, [netlab.offer_peer_binary(), "--answer", "--echo",
                                 "--turn", "turn:[fd00:96:b::2]:3478?transport=udp"] + common, "answerer")
        offer, answer = netlab.exchange(offerer, answerer)
        self.assertIn(" typ relay raddr fd00:96:a::1 ", offer)
        self.assertIn(" typ relay raddr fd00:96:b::1 ", answer)
        offerer.wait_log(r'channel "data" open', 30)
        self.assertEqual(netlab.probe_udp(lab, a, 40000, [100, 1200]), {100: True, 1200: True}, offerer.log_text())
        offerer.wait_log(r"ICE: selected pair relay \S+ <-> relay ", 5)

    def test_local_service_on_ipv6_loopback(self):
        site = self.site("6l", "96.6", [4], [4])
        port = 20000 + os.getpid() % 20000
        echo = site.lab.spawn(site.tool_ns, [netlab.PYTHON, "-c", UDP6_ECHO, str(port), "120"], "udp6-echo",
                              stdin=False)
        self.assertEqual(echo.read_line(10), "ready")
        site.start_grenlow(Address="::1", Port=str(port))
        self.pion_offers(site, "udp4")
        site.grenlow.wait_log(f"Connected UDP on address ::1 port {port}", 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
