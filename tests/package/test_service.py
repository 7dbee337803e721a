#!/usr/bin/python3
"""grenlow@demo under a real systemd: a minimal Debian root (mmdebstrap,
cached under build/package-test) booted with systemd-nspawn inside a network
namespace of the test's own that has only loopback. In it the .deb is
installed and the README's "Running as a service" is followed: the relay's
configuration from the packaged example, grenlow-relay.service enabled, then
/etc/grenlow/demo.toml (mode 0600) and grenlow@demo.service enabled, taking
offers through the relay; two
sessions complete in a row with grenlow-offer and a UDP echo service outside
the container in the same namespace: the first session's end restarts the
unit, the hardened unit serves both, and systemctl stop ends the second one
cleanly (the peer sees its channel close, the unit's result is success).

The root's changes go to a tmpfs overlay (--volatile=overlay), so the cache
stays as mmdebstrap made it. Needs root, mmdebstrap, systemd-nspawn and the
package (GRENLOW_DEB, default the newest build/release/grenlow_*.deb).
"""

import asyncio
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "blackbox"))
sys.path.insert(0, os.path.join(TESTS, "interop"))

import netlab  # noqa: E402
import test_deb  # noqa: E402
import tunnel_lab  # noqa: E402

try:
    import test_relay  # needs python3-websockets
except ImportError:
    test_relay = None

CACHE = os.path.join(test_deb.REPO, "build", "package-test")
# What the container needs besides the package's own dependencies.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus"]
RELAY_PORT = 8765
BOOT_SECONDS = 90
CHANNEL_OPEN = r"Data channel 'data'-'\d+' open\."


def suite():
    with open("/etc/os-release") as f:
        found = re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M)
    return found.group(1) if found else "bookworm"


def package_dependencies(deb):
    """The first alternative of every Depends entry, without versions."""
    depends = test_deb.run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    names = [entry.split("|")[0].split("(")[0].strip() for entry in depends.split(",")]
    return [name.split(":")[0] for name in names if name]


def cached_root(packages):
    """A minbase root with the packages, made once per package list."""
    key = hashlib.sha256((suite() + " " + " ".join(sorted(packages))).encode()).hexdigest()[:16]
    root = os.path.join(CACHE, f"root-{key}")
    if os.path.isdir(os.path.join(root, "usr", "lib", "systemd")):
        return root, None
    os.makedirs(CACHE, exist_ok=True)
    # One root is kept: those of earlier package lists and unfinished ones go.
    for name in os.listdir(CACHE):
        if name.startswith(("root-", "staging-")):
            shutil.rmtree(os.path.join(CACHE, name), ignore_errors=True)
    staging = tempfile.mkdtemp(prefix="staging-", dir=CACHE)
    os.rmdir(staging)  # mmdebstrap wants to make it
    result = subprocess.run(
        ["mmdebstrap", "--variant=minbase", "--include=" + ",".join(sorted(packages)), suite(), staging],
        capture_output=True, text=True, timeout=1200)
    if result.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        return None, "mmdebstrap failed:\n" + "\n".join((result.stdout + result.stderr).splitlines()[-15:])
    os.rename(staging, root)
    return root, None


class Container:
    """systemd-nspawn -b of `root` in network namespace `ns`; commands run
    inside through nsenter on its PID 1."""

    def __init__(self, root, ns, deb):
        self.process = netlab.Process(
            ["systemd-nspawn", "--quiet", "-D", root, "--volatile=overlay", "--keep-unit", "--register=no",
             f"--network-namespace-path=/run/netns/{ns}", f"--bind-ro={os.path.abspath(deb)}:/root/grenlow.deb",
             f"--machine={ns}", "--console=pipe", "-b"],
            "nspawn", stdin=False)
        self.pid = None

    def boot(self):
        deadline = time.monotonic() + BOOT_SECONDS
        state = ""
        while time.monotonic() < deadline:
            if self.process.popen.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended ({self.process.popen.returncode}):\n"
                                     + self.process.log_text())
            if self.pid is None:
                nspawn = self.process.popen.pid
                try:
                    with open(f"/proc/{nspawn}/task/{nspawn}/children") as f:
                        children = f.read().split()
                except OSError:
                    children = []
                self.pid = int(children[0]) if children else None
            if self.pid is not None:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return state
            time.sleep(0.5)
        raise AssertionError(f"the container did not boot within {BOOT_SECONDS} s (state {state!r}):\n"
                             + self.process.log_text())

    def run(self, *args, check=True, input=None, timeout=60):
        result = subprocess.run(["nsenter", "-t", str(self.pid), "-a"] + list(args), capture_output=True,
                                text=True, input=input, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"in the container: {' '.join(args)} ended with {result.returncode}\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def write(self, path, text):
        self.run("sh", "-c", 'umask 077 && mkdir -p "$(dirname "$0")" && cat > "$0"', path, input=text)

    def journal(self, unit):
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout

    def property(self, unit, name):
        return self.run("systemctl", "show", "-p", name, "--value", unit).stdout.strip()

    def wait_journal(self, unit, pattern, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.journal(unit)
            if len(re.findall(pattern, text)) >= count:
                return text
            time.sleep(0.5)
        raise AssertionError(f"{unit}: fewer than {count} /{pattern}/ within {timeout} s:\n{text[-4000:]}")

    def stop(self):
        if self.process.popen.poll() is None:
            self.process.popen.send_signal(signal.SIGTERM)  # nspawn halts the container in order
            try:
                self.process.popen.wait(30)
            except subprocess.TimeoutExpired:
                pass
        self.process.stop()


class GrenlowService(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: mmdebstrap, systemd-nspawn and network namespaces")
        for tool in ("mmdebstrap", "systemd-nspawn", "nsenter"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (Debian packages mmdebstrap, systemd-container)")
        if test_relay is None:
            self.skipTest("python3-websockets is not installed")
        if not tunnel_lab.can_use_netns():
            self.skipTest("network namespaces are not available (needs iproute2)")
        self.deb = test_deb.package_file()
        if self.deb is None:
            self.skipTest("no build/release/grenlow_*.deb (make package builds it; GRENLOW_DEB names another)")
        started = time.monotonic()
        root, error = cached_root(BASE_PACKAGES + package_dependencies(self.deb))
        if root is None:
            self.skipTest(error)
        self.root_seconds = time.monotonic() - started
        self.lab = netlab.Lab("svc")
        self.addCleanup(self.lab.close)
        self.ns = self.lab.namespace("c")
        self.container = Container(root, self.ns, self.deb)
        self.addCleanup(self.container.stop)

    def test_two_sessions_in_a_row_then_a_clean_stop(self):
        started = time.monotonic()
        c = self.container
        c.boot()
        c.run("dpkg", "-i", "/root/grenlow.deb", timeout=120)
        echo = tunnel_lab.EchoService(self.ns)
        self.addCleanup(echo.close)
        pin = os.cpu_count() >= 2 and len(os.sched_getaffinity(0)) >= 2
        keys = test_relay.grenlow_keys(echo.port, f"ws://127.0.0.1:{RELAY_PORT}/demo", TimeoutCountMax=30,
                                       PinnedCores=[1, 1, 1, 1] if pin else None, PublishAuthType="Bearer",
                                       PublishAuthUser=test_relay.TOKEN)
        del keys["PublishAuthPass"]

        # The README's "Running as a service", step by step. The package made
        # /etc/grenlow, for root only, and nothing in it.
        self.assertEqual(c.run("stat", "-c", "%a %U %G", "/etc/grenlow").stdout.split(), ["700", "root", "root"])
        self.assertEqual(c.run("ls", "-A", "/etc/grenlow").stdout, "")
        # The relay's configuration from the example, with the token's digest.
        c.run("cp", "/usr/share/doc/grenlow/examples/relay.toml", "/root/relay.toml")
        digest = c.run("sh", "-c", f"printf %s '{test_relay.TOKEN}' | sha256sum").stdout.split()[0]
        c.run("sed", "-i", f"s/replace-with-the-sha256-of-the-token/{digest}/", "/root/relay.toml")
        c.run("install", "-m", "0600", "-o", "root", "-g", "root", "/root/relay.toml", "/etc/grenlow/relay.toml")
        # The relay first: an instance that finds no relay fails and starts again.
        c.run("systemctl", "enable", "--now", "grenlow-relay")
        c.wait_journal("grenlow-relay.service", rf"listening on ws://[0-9.]+:{RELAY_PORT}/")
        # Then grenlow's own configuration and its instance.
        c.write("/root/demo.toml", "\n".join(test_relay.netlab_toml(keys)) + "\n")
        c.run("install", "-m", "0600", "-o", "root", "-g", "root", "/root/demo.toml", "/etc/grenlow/demo.toml")
        self.assertEqual(c.run("stat", "-c", "%a %U", "/etc/grenlow/demo.toml").stdout.split(), ["600", "root"])
        c.run("systemctl", "enable", "--now", "grenlow@demo")
        for unit in ("grenlow-relay.service", "grenlow@demo.service"):
            self.assertEqual(c.run("systemctl", "is-active", unit, check=False).stdout.strip(), "active", unit)
            self.assertEqual(c.run("systemctl", "is-enabled", unit, check=False).stdout.strip(), "enabled", unit)

        # The first session; the offerer's close ends it and the unit starts again.
        first_pid = self.session(c, echo, check_pinning=pin)
        log = c.wait_journal("grenlow@demo.service", r"Deactivated successfully\.")
        c.wait_journal("grenlow@demo.service", r"Started grenlow@demo\.service", count=2)
        self.assertNotIn("status=1/FAILURE", log)
        self.assertEqual(c.property("grenlow@demo.service", "NRestarts"), "1")

        # The second session, served by the restarted instance.
        second_pid = self.session(c, echo, stop_with_systemctl=True)
        self.assertNotEqual(first_pid, second_pid)
        log = c.journal("grenlow@demo.service")
        self.assertEqual(len(re.findall(CHANNEL_OPEN, log)), 2, log[-4000:])
        self.assertEqual(c.property("grenlow@demo.service", "Result"), "success")
        self.assertEqual(c.property("grenlow@demo.service", "ExecMainStatus"), "0")
        self.assertEqual(c.run("systemctl", "is-active", "grenlow@demo.service", check=False).stdout.strip(),
                         "inactive")
        # Secrets stay out of the journal.
        for secret in (test_relay.PSK, test_relay.TOKEN):
            self.assertNotIn(secret, log)

        scored = c.run("systemd-analyze", "security", "grenlow@demo.service", check=False).stdout
        match = re.search(r"Overall exposure level for grenlow@demo\.service: ([0-9.]+) (\w+)", scored)
        self.assertIsNotNone(match, scored)
        self.assertIn(match.group(2), test_deb.GOOD_RATINGS, scored)
        print(f"\nsystemd-analyze security grenlow@demo.service: {match.group(1)} {match.group(2)}; "
              f"root {self.root_seconds:.0f} s, boot and sessions {time.monotonic() - started:.0f} s",
              file=sys.stderr)

    def session(self, c, echo, check_pinning=False, stop_with_systemctl=False):
        """One offer through the relay, a round trip, then the end: the
        offerer leaves, or systemctl stops grenlow and the offerer must see
        its channel close. Gives grenlow's PID in the container."""
        port = tunnel_lab.free_port(self.ns)
        offerer = self.lab.spawn(self.ns, [netlab.offer_peer_binary(), "--listen", f"127.0.0.1:{port}",
                                           "--timeout", "60"], "grenlow-offer")
        client = tunnel_lab.socket_in_namespace(self.ns)
        self.addCleanup(client.close)
        client.bind(("127.0.0.1", 0))
        client.connect(("127.0.0.1", port))
        offer = offerer.read_line(30)

        def relay_socket():
            sock = tunnel_lab.socket_in_namespace(self.ns, socket.SOCK_STREAM)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", RELAY_PORT))
            sock.setblocking(False)
            return sock

        url = f"ws://127.0.0.1:{RELAY_PORT}/demo"
        # The relay takes offers only on a path an answerer serves: until the
        # instance's intake has connected, it refuses them at once (1013).
        answer = None
        deadline = time.monotonic() + 30
        while answer is None:
            try:
                answer = asyncio.run(test_relay.offer_through(url, offer, timeout=40, sock=relay_socket()))
            except test_relay.websockets.ConnectionClosed as closed:
                if closed.code != 1013 or time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        offerer.write_line(answer)
        received = echo.count()
        self.assertTrue(roundtrip(client, b"through the unit"), c.journal("grenlow@demo.service")[-4000:])
        self.assertGreater(echo.count(), received)
        pid = c.property("grenlow@demo.service", "MainPID")
        status = c.run("cat", f"/proc/{pid}/status").stdout
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        self.assertNotEqual(uid, 0, "the dynamic user")
        self.assertRegex(status, r"CapEff:\s+0+\n")
        if check_pinning:
            # PinnedCores under the system-call filter: sched_setaffinity took effect.
            threads = c.run("sh", "-c", f'for t in /proc/{pid}/task/*; do echo "$(cat $t/comm)='
                                        f'$(grep Cpus_allowed_list $t/status | cut -f2)"; done').stdout
            self.assertIn("ASIO: main=1", threads.splitlines(), threads)
        if stop_with_systemctl:
            # SIGTERM closes the connection: the peer must learn within 2 s.
            stopped = time.monotonic()
            c.run("systemctl", "stop", "grenlow@demo.service")
            self.assertEqual(offerer.wait(max(0.1, stopped + 2 - time.monotonic())), 0, offerer.log_text())
        else:
            offerer.signal(signal.SIGTERM)
            self.assertEqual(offerer.wait(10), 0, offerer.log_text())
        return pid


def roundtrip(client, payload, tries=10):
    client.settimeout(1)
    for _ in range(tries):
        client.send(payload)
        try:
            if client.recv(70000) == payload:
                return True
        except socket.timeout:
            continue
    return False


if __name__ == "__main__":
    unittest.main()
