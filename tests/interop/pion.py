"""Builds the pion (Go) interop peer in tests/interop/pion_peer offline, from
Debian's Go toolchain (golang-go) and pion sources under /usr/share/gocode
(golang-github-pion-webrtc.v3-dev).

The build runs in GOPATH mode: the peer's go.mod lets the go tool resolve
pion's /v2 and /v3 import paths to Debian's source folders. The binary and a
persistent build cache live in INTEROP_WORK_DIR (or a folder under the
system's temporary directory), so later runs only relink.
"""

import os
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(ROOT, "pion_peer")
GOCODE = "/usr/share/gocode"
PION_SOURCE = os.path.join(GOCODE, "src", "github.com", "pion", "webrtc")
BUILD_TIMEOUT = 900  # a cold build of pion takes a few minutes on two cores

_built = None


def go_binary():
    if shutil.which("go"):
        return shutil.which("go")
    return "/usr/lib/go/bin/go" if os.path.exists("/usr/lib/go/bin/go") else None


def work_dir():
    path = os.environ.get("INTEROP_WORK_DIR") or os.path.join(tempfile.gettempdir(), f"grenlow-interop-{os.getuid()}")
    os.makedirs(path, exist_ok=True)
    return path


def pion_peer_binary():
    """(path, None) once the peer is built, or (None, reason) when the Go
    toolchain or pion's sources are missing. A failing build raises."""
    global _built
    if _built:
        return _built, None
    go = go_binary()
    if not go:
        return None, "needs the Go toolchain (Debian's golang-go)"
    if not os.path.exists(os.path.join(PION_SOURCE, "go.mod")):
        return None, f"needs pion's sources in {PION_SOURCE} (Debian's golang-github-pion-webrtc.v3-dev)"

    work = work_dir()
    gopath = os.path.join(work, "pion-gopath")
    package = os.path.join(gopath, "src", "grenlow", "pion_peer")
    os.makedirs(package, exist_ok=True)
    for name in ("main.go", "go.mod"):
        shutil.copyfile(os.path.join(SOURCE, name), os.path.join(package, name))
    target = os.path.join(work, "pion_peer")
    partial = f"{target}.{os.getpid()}"
    env = dict(os.environ, GO111MODULE="off", GOPATH=f"{gopath}:{GOCODE}", GOCACHE=os.path.join(work, "go-cache"),
               GOFLAGS="", GOPROXY="off", GOSUMDB="off", CGO_ENABLED="0")
    try:
        result = subprocess.run([go, "build", "-o", partial, "grenlow/pion_peer"], cwd=package, env=env,
                                capture_output=True, text=True, timeout=BUILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"building the pion peer took over {BUILD_TIMEOUT} s")
    if result.returncode != 0:
        raise AssertionError(f"building the pion peer failed:\n{result.stdout}{result.stderr}")
    os.replace(partial, target)
    _built = target
    return target, None

