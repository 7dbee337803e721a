#!/usr/bin/python3
"""The Debian package as an operator meets it, on this machine: apt-get
install of the built .deb, a tunnel session through the installed
/usr/bin/grenlow with /usr/bin/grenlow-offer and a UDP echo service (in
network namespaces, tests/e2e/tunnel_lab.py), the manual pages, the installed
units checked by systemd-analyze, lintian without errors, and apt-get purge
leaving none of the package's files behind.

Needs root (it installs into /usr). GRENLOW_DEB names the package; by default
the newest build/release/grenlow_*.deb.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import tunnel_lab  # noqa: E402

PACKAGE = "grenlow"
# What the package must bring, beyond what dpkg -L lists anyway.
PROGRAMS = ["/usr/bin/grenlow", "/usr/bin/grenlow-offer", "/usr/bin/grenlow-relay", "/usr/bin/grenlow-pool"]
UNITS = ["grenlow@.service", "grenlow-relay.service", "grenlow-pool@.service"]
MAN_PAGES = [("1", "grenlow"), ("5", "grenlow.toml"), ("1", "grenlow-relay"), ("1", "grenlow-offer"),
             ("1", "grenlow-pool")]
EXAMPLES = ["console.toml", "websocket.toml", "relay.toml"]
# systemd-analyze's ratings from best to worst; the grenlow unit must reach OK.
GOOD_RATINGS = ("PERFECT", "SAFE", "OK")


def package_file():
    path = os.environ.get("GRENLOW_DEB")
    if path:
        return path if os.path.isfile(path) else None
    found = sorted(glob.glob(os.path.join(REPO, "build", "release", f"{PACKAGE}_*.deb")), key=os.path.getmtime)
    return found[-1] if found else None


def run(args, timeout=300, check=True, **kwargs):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} ended with {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


def installed_version():
    result = run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", PACKAGE], check=False)
    return result.stdout.split()[1] if result.returncode == 0 and result.stdout.startswith("installed") else None


def package_paths(deb):
    """The paths the package holds, from its data archive."""
    paths = []
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        path = "/" + (name[2:] if name.startswith("./") else name.lstrip("/")).rstrip("/")
        if path != "/":
            paths.append(path)
    return paths


def unit_path(name):
    for folder in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


class Package(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the test installs the package into this machine's /usr")
        self.deb = package_file()
        if self.deb is None:
            self.skipTest("no build/release/grenlow_*.deb (make package builds it; GRENLOW_DEB names another)")
        for tool in ("apt-get", "dpkg-deb", "lintian"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        if installed_version() is not None:
            self.skipTest(f"{PACKAGE} is already installed here; the test would remove it")

    def test_lintian_reports_no_errors(self):
        # --suppress-tags: none; every error counts.
        result = run(["lintian", "--no-tag-display-limit", self.deb], check=False, timeout=600)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout)
        # lintian ends with 0 or 1 (tags found); anything else is a crash.
        self.assertIn(result.returncode, (0, 1), result.stderr)

    def test_install_run_purge(self):
        version = run(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip()
        before = {p for p in package_paths(self.deb) if os.path.lexists(p)}
        self.addCleanup(lambda: run(["apt-get", "purge", "-y", PACKAGE], check=False))
        run(["apt-get", "install", "-y", "--no-install-recommends", os.path.abspath(self.deb)], timeout=900)
        self.assertEqual(installed_version(), version)
        files = run(["dpkg", "-L", PACKAGE]).stdout.split("\n")
        files = [f for f in files if f.startswith("/") and f != "/."]

        with self.subTest("contents"):
            for path in PROGRAMS:
                self.assertIn(path, files)
                self.assertTrue(os.access(path, os.X_OK), path)
            for name in UNITS:
                self.assertIsNotNone(unit_path(name), f"{name} is not installed")
            for name in EXAMPLES:
                self.assertTrue(os.path.isfile(f"/usr/share/doc/{PACKAGE}/examples/{name}"), name)
            self.assertTrue(os.path.isfile(f"/usr/share/doc/{PACKAGE}/copyright"))
            # Where the units read their configurations: root's alone.
            self.assertIn("/etc/grenlow", files)
            info = os.stat("/etc/grenlow")
            self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o700, 0, 0))

        with self.subTest("session through the installed programs"):
            self.check_session()

        with self.subTest("manual pages"):
            for section, page in MAN_PAGES:
                found = run(["man", "-w", section, page], check=False)
                self.assertEqual(found.returncode, 0, f"man -w {section} {page}: {found.stderr}")
                self.assertIn(found.stdout.strip(), files)
                text = run(["man", "-P", "cat", section, page]).stdout
                self.assertIn("NAME", text)
            # As the reader types them, without a section.
            for page in ("grenlow", "grenlow.toml"):
                self.assertEqual(run(["man", "-w", page], check=False).returncode, 0, page)

        with self.subTest("units"):
            for name in UNITS:
                verified = run(["systemd-analyze", "verify", unit_path(name)], check=False)
                self.assertEqual(verified.returncode, 0, f"{name}:\n{verified.stdout}{verified.stderr}")
            for hardened in ("grenlow@.service", "grenlow-pool@.service"):
                scored = run(["systemd-analyze", "security", "--offline=true", unit_path(hardened)], check=False)
                match = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\w+)", scored.stdout)
                self.assertIsNotNone(match, scored.stdout + scored.stderr)
                self.assertIn(match.group(2), GOOD_RATINGS, scored.stdout)

        run(["apt-get", "purge", "-y", PACKAGE], timeout=600)
        self.assertIsNone(installed_version())
        # Folders that were there before (/usr/bin) stay; everything else must go.
        left = [f for f in files if os.path.lexists(f) and f not in before]
        self.assertEqual(left, [], "left behind by apt-get purge")

    def check_session(self):
        if not tunnel_lab.can_use_netns():
            self.skipTest("network namespaces are not available (needs root and iproute2)")
        overrides = {"GRENLOW_BIN": "/usr/bin/grenlow", "OFFER_PEER_BIN": "/usr/bin/grenlow-offer",
                     "GRENLOW_OFFER_BIN": "/usr/bin/grenlow-offer"}
        with mock.patch.dict(os.environ, overrides):
            tunnel = tunnel_lab.Tunnel("deb", "83.1")
            try:
                tunnel.start_echo()
                tunnel.start_grenlow(TimeoutCountMax=10)
                tunnel.start_offer_peer()
                tunnel.signal()
                tunnel.wait_open()
                for size in (1, 1200):
                    self.assertTrue(tunnel.roundtrip(bytes(range(256)) * (size // 256) + b"x" * (size % 256)),
                                    tunnel.grenlow.log_text())
                self.assertGreaterEqual(tunnel.echo.count(), 2)
                # The installed programs ran, not the build tree's.
                self.assertEqual(os.readlink(f"/proc/{tunnel.grenlow.popen.pid}/exe"), "/usr/bin/grenlow")
                self.assertEqual(os.readlink(f"/proc/{tunnel.offerer.popen.pid}/exe"), "/usr/bin/grenlow-offer")
                tunnel.grenlow.signal(15)
                self.assertEqual(tunnel.grenlow.wait(10), 0, tunnel.grenlow.log_text())
            finally:
                tunnel.close()


if __name__ == "__main__":
    unittest.main()
