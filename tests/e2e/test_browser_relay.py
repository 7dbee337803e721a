#!/usr/bin/python3
"""A browser through the relay to grenlow, end to end, in network namespaces:

    remote namespace                          tool namespace
    headless Chromium ── grenlow-relay ─ws─── grenlow (restarted after each run)
      (demo page and      (0.0.0.0, serves        │
       library loaded      clients/web)        UDP echo service
       from the relay)

Chromium loads the demo page and grenlow-client.js from the relay at
http://127.0.0.1 (a secure context, as WebCrypto needs) and connects through
the relay to the grenlow in front of the echo service. Checked: datagrams of
0, 1, 1200 and 2040 bytes both ways with their content, three sessions one
after another on one path (each with a fresh grenlow), a wrong key or a clock
a minute off (grenlow refuses the offer with its error, the page reports the
relay's close), an answer whose MAC was altered on its way (the page refuses
it), and the demo page itself, whose screenshot goes to
$GRENLOW_DEMO_SCREENSHOT when set (docs/demo-web.png). With grenlow-pool in
front of the echo instead (GRENLOW_POOL_BIN), three tunnels at once from the
page, each through a session of its own.

GRENLOW_BIN names grenlow, GRENLOW_RELAY_BIN the relay (default: beside
grenlow's build folder).
"""

import asyncio
import base64
import json
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))

import tunnel_lab  # noqa: E402

try:
    import websockets
    import chromium_peer
except ImportError:
    websockets = chromium_peer = None

import test_relay  # noqa: E402  (relay_binary, sha, the answerer's credentials)

CHROMIUM = "/usr/bin/chromium"
PSK = "browser demo key"
PATH = "/tunnel"
SIZES = [0, 1, 1200, 2040]
SUBNET = "79.3"
BROWSER_ADDRESS = f"10.{SUBNET}.2"
LISTENING = re.compile(r"listening on ws://0\.0\.0\.0:(\d+)/")
CHANNEL_OPEN = r"Data channel 'data'-'\d+' open\."

# Helpers the tests evaluate in the page once it has loaded.
PAGE_HELPERS = r"""
window.pattern = (size) => new Uint8Array(size).map((_, i) => (i * 7 + size) % 256);
window.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
window.library = () => import('/grenlow-client.js');

// One session: connect, each size there and back (three tries), close.
window.session = async (url, psk, sizes) => {
  const tunnel = await (await library()).connect({ url, psk, timeoutMs: 30000 });
  const inbox = [];
  tunnel.onmessage = (event) => inbox.push(event.data);
  const echoed = {};
  for (const size of sizes) {
    const payload = pattern(size);
    echoed[size] = false;
    for (let attempt = 0; attempt < 3 && !echoed[size]; ++attempt) {
      inbox.length = 0;
      tunnel.send(payload);
      for (let waited = 0; waited < 2000 && !echoed[size]; waited += 10) {
        await sleep(10);
        echoed[size] = inbox.some((m) => m instanceof Uint8Array && m.length === size &&
                                         m.every((v, i) => v === payload[i]));
      }
    }
  }
  // The library holds the page to the answer's a=max-message-size.
  const maxMessageSize = tunnel.maxMessageSize;
  let oversize = 'sent';
  try { tunnel.send(new Uint8Array(65508)); } catch (error) { oversize = error.name; }
  const state = tunnel.state;
  tunnel.close();
  return { echoed, state, after: tunnel.state, maxMessageSize, oversize, dropped: tunnel.dropped };
};

// connect() with the given key and the page's clock off by offsetMs: its
// error message ('connected' if none).
window.tryConnect = async (url, psk, offsetMs = 0) => {
  const now = Date.now;
  Date.now = () => now.call(Date) + offsetMs;
  try {
    (await (await library()).connect({ url, psk, timeoutMs: 30000 })).close();
    return 'connected';
  } catch (error) {
    return error.message;
  } finally {
    Date.now = now;
  }
};

// The same, with the last hex digit of every MAC the relay delivers changed.
window.tryConnectTampered = async (url, psk) => {
  const Original = window.WebSocket;
  window.WebSocket = class extends Original {
    set onmessage(handler) {
      super.onmessage = handler && ((event) => {
        const envelope = JSON.parse(event.data);
        envelope.MAC = envelope.MAC.slice(0, -1) + (envelope.MAC.endsWith('0') ? '1' : '0');
        handler({ data: JSON.stringify(envelope) });
      });
    }
    get onmessage() { return super.onmessage; }
  };
  try {
    return await tryConnect(url, psk);
  } finally {
    window.WebSocket = Original;
  }
};
"""


class GrenlowLoop:
    """grenlow in the tool namespace, started again as soon as the last one
    ended, as an operator's service manager would."""

    def __init__(self, tunnel, config):
        self.tunnel = tunnel
        self.config = config
        self.instances = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        env = {"GRENLOW_LOG": "info", "GRENLOW_LOG_STYLE": "never"}
        while self.running:
            with self.lock:
                number = len(self.instances)
                current = self.tunnel.lab.spawn(self.tunnel.tool_ns, [tunnel_lab.grenlow_binary(), self.config],
                                                f"grenlow{number}", env=env)
                self.instances.append(current)
            while self.running and current.popen.poll() is None:
                time.sleep(0.05)
            time.sleep(0.2)  # no faster than five starts a second, whatever goes wrong

    def waiting(self, timeout=10):
        """The number of the running grenlow that waits for the next offer."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.instances and self.instances[-1].popen.poll() is None:
                    return len(self.instances) - 1
            time.sleep(0.05)
        raise AssertionError(f"no grenlow running within {timeout} s")

    def since(self, count):
        with self.lock:
            return self.instances[count:]

    def stop(self):
        self.running = False
        self.thread.join(10)


class Browser:
    """Headless Chromium in a namespace, driven over DevTools through sockets
    made in that namespace (its DevTools port listens on its own loopback)."""

    def __init__(self, lab, ns, workdir):
        self.ns = ns
        self.user_data = os.path.join(workdir, "chromium")
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-proxy-server", "--hide-scrollbars", "--font-render-hinting=none",
                f"--user-data-dir={self.user_data}", "--remote-debugging-port=0", "about:blank"]
        self.process = lab.spawn(ns, args, "chromium", stdin=False)
        self.loop = asyncio.new_event_loop()
        self.page = None
        self.browser = None

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    async def _open(self, port, path):
        sock = tunnel_lab.socket_in_namespace(self.ns, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.setblocking(False)
        connection = await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{port}{path}", sock=sock,
                                                               max_size=None, ping_interval=None), 10)
        return chromium_peer.DevTools(connection)

    async def _attach(self):
        port, path = chromium_peer.devtools_port(self.user_data, self.process.popen)
        self.browser = await self._open(port, path)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            targets = (await self.browser.call("Target.getTargets"))["targetInfos"]
            pages = [t["targetId"] for t in targets if t["type"] == "page"]
            if pages:
                self.page = await self._open(port, f"/devtools/page/{pages[0]}")
                await self.page.call("Runtime.enable")
                await self.page.call("Page.enable")
                return
            await asyncio.sleep(0.1)
        raise AssertionError("no page target within 15 s")

    def attach(self):
        self.run(self._attach())

    def evaluate(self, expression, timeout=60):
        return self.run(self.page.evaluate(expression, timeout))

    def call(self, method, params=None, timeout=10):
        return self.run(self.page.call(method, params, timeout))

    def load(self, url):
        """Navigates and waits until the demo page's module has run (by way
        of a blank page, so that a new fragment loads the page afresh)."""
        self.call("Page.navigate", {"url": "about:blank"})
        self.wait_until("location.href === 'about:blank'", 10)
        self.call("Page.navigate", {"url": url})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if self.evaluate("document.readyState === 'complete' && "
                                 "document.documentElement.dataset.ready === 'true'", 5):
                    self.evaluate(PAGE_HELPERS, 5)
                    return
            except RuntimeError:
                pass  # the old document is being replaced
            time.sleep(0.05)
        raise AssertionError(f"the page {url} did not load within 20 s\n{self.process.log_text()}")

    def wait_until(self, expression, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression, 5):
                    return True
            except RuntimeError:
                pass  # the document is being replaced
            time.sleep(0.1)
        return False

    def close(self):
        for devtools in (self.page, self.browser):
            if devtools is not None:
                try:
                    self.run(devtools.close())
                except Exception:  # noqa: BLE001 - the browser may be gone already
                    pass
        self.loop.close()


def relay_config(directory, static_dir):
    text = "\n".join([
        'address = "0.0.0.0"', "port = 0", f"static_dir = {json.dumps(static_dir)}",
        "[limits]", "settle_ms = 200", "in_flight_seconds = 8", "parked_offer_seconds = 20",
        "[[answerer]]", f'user = "{test_relay.USER}"', f'password_sha256 = "{test_relay.sha(test_relay.PASSWORD)}"',
    ]) + "\n"
    path = os.path.join(directory, "relay.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


class BrowserThroughRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if chromium_peer is None:
            raise unittest.SkipTest("python3-websockets is not installed")
        if not os.path.exists(CHROMIUM):
            raise unittest.SkipTest("needs Debian's chromium (/usr/bin/chromium)")
        if not tunnel_lab.can_use_netns():
            raise unittest.SkipTest("needs root and ip netns (network namespaces)")
        if not os.environ.get("GRENLOW_BIN"):
            raise unittest.SkipTest("GRENLOW_BIN is not set")
        if test_relay.relay_binary() is None:
            raise unittest.SkipTest("grenlow-relay not found (GRENLOW_RELAY_BIN)")
        cls.workdir = tempfile.TemporaryDirectory()
        cls.tunnel = tunnel_lab.Tunnel("bw", SUBNET)
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        t = cls.tunnel
        t.start_echo()
        cls.relay = t.lab.spawn(t.remote_ns, [test_relay.relay_binary(),
                                              relay_config(cls.workdir.name, os.path.join(REPO, "clients", "web"))],
                                "relay", stdin=False)
        cls.relay.wait_log(LISTENING.pattern, 20)
        with cls.relay.lock:
            port = int(next(LISTENING.search(line).group(1) for line in cls.relay.stderr if LISTENING.search(line)))
        cls.origin = f"http://127.0.0.1:{port}"
        cls.url = f"ws://127.0.0.1:{port}{PATH}"
        keys = test_relay.grenlow_keys(t.echo.port, f"ws://{BROWSER_ADDRESS}:{port}{PATH}", PeerPSK=PSK)
        cls.grenlows = GrenlowLoop(t, tunnel_lab.write_config(cls.workdir.name, **keys))
        cls.browser = Browser(t.lab, t.remote_ns, cls.workdir.name)
        cls.browser.attach()
        cls.browser.load(cls.origin + "/demo/")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "browser"):
            cls.browser.close()
        if hasattr(cls, "grenlows"):
            cls.grenlows.stop()
        cls.tunnel.close()
        cls.workdir.cleanup()

    def tearDown(self):
        # A sanitizer build reports faults on standard error; none may appear.
        for process in self.tunnel.lab.processes:
            if not process.name.startswith(("grenlow", "relay")):
                continue
            with process.lock:
                text = "\n".join(process.stderr)
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer"):
                self.assertNotIn(marker, text, f"{process.name}:\n{text[-4000:]}")

    def logs(self):
        parts = [self.relay.log_text()] + [g.log_text() for g in self.grenlows.since(0)[-3:]]
        return "\n----\n".join(parts)

    def test_datagrams_cross_in_three_sessions_one_after_another(self):
        first = self.grenlows.waiting()
        echo = self.tunnel.echo
        for number in range(3):
            with self.subTest(session=number):
                received = echo.count()
                report = self.browser.evaluate(f"session({json.dumps(self.url)}, {json.dumps(PSK)}, {SIZES})", 90)
                self.assertEqual(report["echoed"], {str(size): True for size in SIZES}, self.logs())
                self.assertEqual((report["state"], report["after"]), ("connected", "closed"))
                self.assertEqual((report["maxMessageSize"], report["oversize"], report["dropped"]),
                                 (2040, "RangeError", 0), report)
                with echo.lock:
                    arrived = echo.received[received:]
                for size in SIZES:
                    expected = bytes((i * 7 + size) % 256 for i in range(size))
                    self.assertIn(expected, arrived, f"the service got the {size}-byte datagram as sent")
        # Each session had a grenlow of its own, which ended when the page closed.
        sessions = self.grenlows.since(first)
        opened = [g for g in sessions if g.has_log(CHANNEL_OPEN)]
        self.assertEqual(len(opened), 3, self.logs())
        for grenlow in opened:
            self.assertEqual(grenlow.wait(15), 0, grenlow.log_text())

    def test_wrong_key_or_clock_grenlow_refuses_the_offer(self):
        cases = [("wrong key", "not the key", 0, r"An error occured while deserializing\."),
                 ("clock 60 s behind", PSK, -60000, r"Authentication error\.")]
        for name, psk, offset, refusal in cases:
            with self.subTest(name):
                first = self.grenlows.waiting()
                message = self.browser.evaluate(f"tryConnect({json.dumps(self.url)}, {json.dumps(psk)}, {offset})", 60)
                self.assertEqual(message,
                                 'relay refused: the connection closed with code 1013, reason "no answer in time"')
                refusing = [g for g in self.grenlows.since(first) if g.has_log(refusal)]
                self.assertEqual(len(refusing), 1, self.logs())
                self.assertNotEqual(refusing[0].wait(10), 0)
                self.assertFalse(refusing[0].has_log(CHANNEL_OPEN))
        self.assertTrue(self.relay.has_log(r"closed with 1013: no answer in time"), self.relay.log_text())

    def test_altered_answer_mac_is_refused_by_the_page(self):
        first = self.grenlows.waiting()
        message = self.browser.evaluate(f"tryConnectTampered({json.dumps(self.url)}, {json.dumps(PSK)})", 60)
        self.assertEqual(message, "envelope refused: MAC mismatch")
        # grenlow took the offer and answered; the page never connected to it.
        answered = self.grenlows.since(first)[0]
        self.assertIsNone(answered.popen.poll(), answered.log_text())
        self.assertFalse(answered.has_log(CHANNEL_OPEN), answered.log_text())
        answered.stop()  # it would wait for a connection that never comes

    def test_demo_page_connects_and_shows_round_trips(self):
        b = self.browser
        fragment = f"#url={self.url}&key={PSK.replace(' ', '%20')}"
        b.call("Emulation.setDeviceMetricsOverride", {"width": 960, "height": 900, "deviceScaleFactor": 1,
                                                      "mobile": False})
        b.load(f"{self.origin}/demo/{fragment}")
        self.assertEqual(b.evaluate("[document.getElementById('url').value, document.getElementById('key').value]"),
                         [self.url, PSK])
        b.evaluate("document.getElementById('connect').click()")
        self.assertTrue(b.wait_until("document.getElementById('state').dataset.state === 'connected'", 40),
                        b.evaluate("document.getElementById('error').textContent") + "\n" + self.logs())
        b.evaluate("document.getElementById('send-text').click(); document.getElementById('send-bytes').click();"
                   "document.getElementById('interval').value = '100'; document.getElementById('ping').click()")
        time.sleep(4)
        b.evaluate("document.getElementById('ping').click(); document.getElementById('send-text').click()")
        counted = "Number(document.getElementById('%s').textContent)"
        self.assertTrue(b.wait_until(f"{counted % 'received'} === {counted % 'sent'}", 10))
        sent, received, lost = (b.evaluate(counted % name) for name in ("sent", "received", "lost"))
        self.assertGreaterEqual(sent, 20)
        self.assertEqual((received, lost), (sent, 0))
        texts = b.evaluate("Array.from(document.querySelectorAll('#messages li'), (li) => li.textContent)")
        self.assertTrue(any(text.endswith('"hello through grenlow"') for text in texts), texts)
        self.assertRegex(b.evaluate("document.getElementById('median-rtt').textContent"), r"^\d+(\.\d+)? ms$")

        shot = base64.b64decode(b.call("Page.captureScreenshot", {"format": "png"})["data"])
        self.assertEqual(shot[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(int.from_bytes(shot[16:20], "big"), 960)
        target = os.environ.get("GRENLOW_DEMO_SCREENSHOT")
        if target:
            with open(target, "wb") as f:
                f.write(shot)

        b.evaluate("document.getElementById('disconnect').click()")
        self.assertTrue(b.wait_until("document.getElementById('state').dataset.state === 'closed'", 10))
        served = [g for g in self.grenlows.since(0) if g.has_log(CHANNEL_OPEN)][-1]
        self.assertEqual(served.wait(15), 0, served.log_text())


def pool_binary():
    path = os.environ.get("GRENLOW_POOL_BIN")
    if not path and os.environ.get("GRENLOW_BIN"):
        path = os.path.join(os.path.dirname(os.path.dirname(os.environ["GRENLOW_BIN"])), "grenlow-pool",
                            "grenlow-pool")
    return path if path and os.access(path, os.X_OK) else None


class BrowserThroughPool(unittest.TestCase):
    """Three tunnels at once from one page, through the relay to a pool."""

    SUBNET = "79.4"

    @classmethod
    def setUpClass(cls):
        if chromium_peer is None:
            raise unittest.SkipTest("python3-websockets is not installed")
        if not os.path.exists(CHROMIUM):
            raise unittest.SkipTest("needs Debian's chromium (/usr/bin/chromium)")
        if not tunnel_lab.can_use_netns():
            raise unittest.SkipTest("needs root and ip netns (network namespaces)")
        if not os.environ.get("GRENLOW_BIN") or pool_binary() is None:
            raise unittest.SkipTest("GRENLOW_BIN or grenlow-pool (GRENLOW_POOL_BIN) not found")
        if test_relay.relay_binary() is None:
            raise unittest.SkipTest("grenlow-relay not found (GRENLOW_RELAY_BIN)")
        cls.workdir = tempfile.TemporaryDirectory()
        cls.tunnel = tunnel_lab.Tunnel("bp", cls.SUBNET)
        try:
            t = cls.tunnel
            t.start_echo()
            cls.relay = t.lab.spawn(t.remote_ns, [test_relay.relay_binary(),
                                                  relay_config(cls.workdir.name, os.path.join(REPO, "clients", "web"))],
                                    "relay", stdin=False)
            cls.relay.wait_log(LISTENING.pattern, 20)
            with cls.relay.lock:
                port = int(next(LISTENING.search(line).group(1) for line in cls.relay.stderr
                                if LISTENING.search(line)))
            cls.origin = f"http://127.0.0.1:{port}"
            cls.url = f"ws://127.0.0.1:{port}{PATH}"
            keys = test_relay.grenlow_keys(t.echo.port, f"ws://10.{cls.SUBNET}.2:{port}{PATH}", PeerPSK=PSK)
            config = tunnel_lab.write_config(cls.workdir.name, **keys)
            with open(config, "a") as f:
                f.write("[Pool]\nWaiting = 3\nMaxSessions = 6\n")
            cls.pool = t.lab.spawn(t.tool_ns, [pool_binary(), "--grenlow", tunnel_lab.grenlow_binary(), config],
                                   "grenlow-pool", env={"GRENLOW_LOG": "info", "GRENLOW_LOG_STYLE": "never"})
            cls.browser = Browser(t.lab, t.remote_ns, cls.workdir.name)
            cls.browser.attach()
            cls.browser.load(cls.origin + "/demo/")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "browser"):
            cls.browser.close()
        cls.tunnel.close()
        cls.workdir.cleanup()

    def test_three_tunnels_at_once_each_through_its_own_session(self):
        self.pool.wait_log(r"session \d+ started \(3 waiting", 20)
        time.sleep(0.5)  # past the relay's settle time
        reports = self.browser.evaluate(
            f"Promise.all([0, 1, 2].map(() => session({json.dumps(self.url)}, {json.dumps(PSK)}, {SIZES})))", 120)
        logs = self.relay.log_text() + "\n----\n" + self.pool.log_text()
        self.assertEqual(len(reports), 3)
        for report in reports:
            self.assertEqual(report["echoed"], {str(size): True for size in SIZES}, logs)
            self.assertEqual((report["state"], report["after"]), ("connected", "closed"))
        with self.pool.lock:
            text = "\n".join(self.pool.stderr)
        self.assertEqual(len(re.findall(r"received its offer", text)), 3, logs)
        self.assertEqual(len(re.findall(CHANNEL_OPEN, text)), 3, logs)
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(marker, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
