#!/usr/bin/python3
"""The README's make targets, in every order, on a fresh Debian 12 root: each
installs its profile of scripts/install-deps (make build and make package
"build", make demo "demo", make demo-web "web", make test and the rest
"test"), and every order must resolve.

apt-get --simulate answers for the install; what it would install is then
written into the root's dpkg status, and the next profile is asked against
that. The root starts as mmdebstrap --variant=minbase makes it: the packages
that are Essential or of priority required, and apt. Everything is read from
this machine's package lists (apt-get update) and nothing is installed:
scripts/install-deps --simulate asks apt-get, with apt's and dpkg's state
pointed at a folder of the test's own (APT_CONFIG, DPKG_ADMINDIR).

scripts/test-fresh-root does the same for real, in an mmdebstrap root: too
slow and too much to download for make test.
"""

import itertools
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
INSTALL_DEPS = os.path.join(REPO, "scripts", "install-deps")

# The README's commands and the profile each installs.
TARGET_PROFILES = {
    "make build": "build",
    "make package": "build",
    "make demo": "demo",
    "make demo-web": "web",
    "make test": "test",
}
# The archive's fields of a package, which dpkg refuses in its status file.
ARCHIVE_FIELDS = re.compile(r"^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|MSDOS-Filename): .*\n", re.MULTILINE)
INST_LINE = re.compile(r"^Inst (\S+) (?:\[\S+\] )?\((\S+) ", re.MULTILINE)


def bookworm_lists():
    """True when this machine's apt lists are Debian 12's (the root the
    README speaks of)."""
    if not shutil.which("apt-get") or not os.path.isfile("/etc/os-release"):
        return False
    with open("/etc/os-release", encoding="utf-8") as f:
        if "VERSION_CODENAME=bookworm" not in f.read():
            return False
    lists = "/var/lib/apt/lists"
    return os.path.isdir(lists) and any("_bookworm_" in name and "Packages" in name for name in os.listdir(lists))


def minbase_packages():
    """What mmdebstrap --variant=minbase installs: Essential: yes, Priority:
    required, and apt."""
    text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True,
                          timeout=120).stdout
    names = {"apt"}
    for stanza in text.split("\n\n"):
        name = re.search(r"^Package: (\S+)", stanza, re.MULTILINE)
        if name and (re.search(r"^Essential: yes$", stanza, re.MULTILINE) or
                     re.search(r"^Priority: required$", stanza, re.MULTILINE)):
            names.add(name.group(1))
    return sorted(names)


class Root:
    """A fresh root's apt and dpkg state, in a folder: what is installed is
    its dpkg status file."""

    def __init__(self, folder, status_text=""):
        self.folder = folder
        self.admin = os.path.join(folder, "dpkg")
        os.makedirs(os.path.join(self.admin, "info"), exist_ok=True)
        os.makedirs(os.path.join(self.admin, "updates"), exist_ok=True)
        with open(os.path.join(self.admin, "status"), "w", encoding="utf-8") as f:
            f.write(status_text)
        open(os.path.join(folder, "extended_states"), "w", encoding="utf-8").close()
        self.apt_config = os.path.join(folder, "apt.conf")
        with open(self.apt_config, "w", encoding="utf-8") as f:
            f.write(f'Dir::State::status "{self.admin}/status";\n'
                    f'Dir::State::extended_states "{folder}/extended_states";\n'
                    'Debug::NoLocking "true";\n'
                    'APT::Install-Recommends "false";\n')

    def status_text(self):
        with open(os.path.join(self.admin, "status"), encoding="utf-8") as f:
            return f.read()

    def env(self):
        return dict(os.environ, APT_CONFIG=self.apt_config, DPKG_ADMINDIR=self.admin, LC_ALL="C.UTF-8")

    def record(self, apt_output):
        """Writes what apt-get --simulate said it would install into the
        status file, as dpkg would after the install. Returns the count."""
        versions = INST_LINE.findall(apt_output)
        if not versions:
            return 0
        shown = subprocess.run(["apt-cache", "show", "--no-all-versions"] + [f"{p}={v}" for p, v in versions],
                               capture_output=True, text=True, check=True, timeout=120, env=self.env()).stdout
        with open(os.path.join(self.admin, "status"), "a", encoding="utf-8") as f:
            for stanza in shown.strip().split("\n\n"):
                f.write(ARCHIVE_FIELDS.sub("", stanza.strip() + "\n") + "Status: install ok installed\n\n")
        return len(versions)

    def simulate_profile(self, profile):
        """scripts/install-deps --simulate PROFILE against this root."""
        return subprocess.run([INSTALL_DEPS, "--simulate", profile], capture_output=True, text=True,
                              timeout=300, env=self.env())

    def simulate_packages(self, packages):
        return subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "--simulate"] +
                              packages, capture_output=True, text=True, timeout=300, env=self.env())


@unittest.skipUnless(bookworm_lists(), "needs Debian 12 with its package lists (apt-get update)")
class InstallOrderTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="grenlow-install-orders-")
        base = Root(os.path.join(cls.work, "minbase"))
        result = base.simulate_packages(minbase_packages())
        if result.returncode != 0:
            raise AssertionError(f"the minbase set does not resolve:\n{result.stdout}\n{result.stderr}")
        base.record(result.stdout)
        cls.minbase_status = base.status_text()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_order_of_the_readme_commands_resolves(self):
        # A state is named by the profiles that installed something, in
        # order; the profiles nest, so the 120 orders meet few states, and
        # each (state, profile) is asked once.
        states = {(): self.minbase_status}
        after = {}
        ends = {}
        counter = itertools.count()
        for order in itertools.permutations(TARGET_PROFILES):
            state = ()
            for target in order:
                profile = TARGET_PROFILES[target]
                if (state, profile) not in after:
                    root = Root(os.path.join(self.work, str(next(counter))), states[state])
                    result = root.simulate_profile(profile)
                    self.assertEqual(result.returncode, 0,
                                     f"{' then '.join(order)}: {target} (profile {profile}) does not resolve "
                                     f"after the profiles {', '.join(state) or '(none)'}:\n"
                                     f"{result.stdout[-4000:]}\n{result.stderr}")
                    installed = root.record(result.stdout)
                    if not state:
                        # From a fresh root every profile installs something;
                        # a simulation that reported nothing would let every
                        # order pass.
                        self.assertGreater(installed, 0, f"{profile}:\n{result.stdout[-2000:]}")
                    if installed:
                        states[state + (profile,)] = root.status_text()
                        after[(state, profile)] = state + (profile,)
                    else:
                        after[(state, profile)] = state
                state = after[(state, profile)]
            ends.setdefault(state, order)
        # Whatever the order, the end holds the whole test profile: asked
        # again, it has nothing left to install.
        for state, order in ends.items():
            final = Root(os.path.join(self.work, "final"), states[state])
            self.assertEqual(final.record(final.simulate_profile("test").stdout), 0, " then ".join(order))


if __name__ == "__main__":
    unittest.main()
