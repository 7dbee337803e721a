"""Headless Chromium (Debian's /usr/bin/chromium, driven over the DevTools
protocol) as the offering peer of the interop tests. The page is served from a
local HTTP server on 127.0.0.1 (a public origin could not reach local peers).

Speaks the one-line base64 JSON description texts: prints the offer once
gathering is complete, reads the answer from standard input, waits for the
peer's channel "data", sends binary, text and empty messages on its own
channel and expects each echoed back unchanged. Prints a JSON report.

  /usr/bin/python3 chromium_peer.py [--grant] [--flow COUNT]

--flow COUNT replaces the echo cases by a flow: once the channel is open the
peer prints {"open": true}, waits for a line on standard input, sends COUNT
numbered 500-byte messages at 200 a second and reports how many came back.

--grant gives the page camera and microphone permission: Chromium then offers
its host addresses instead of mDNS names (or none at all in a namespace
without a default route).
"""

import argparse
import asyncio
import http.server
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

CHROMIUM = "/usr/bin/chromium"

PAGE = r"""<!doctype html><meta charset="utf-8"><title>grenlow interop</title>
<script>
function waitFor(check, ms) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    (function poll() {
      if (check()) return resolve();
      if (Date.now() - start > ms) return reject(new Error('timed out'));
      setTimeout(poll, 20);
    })();
  });
}
function equal(a, b) {
  if (typeof a === 'string' || typeof b === 'string') return a === b;
  const x = new Uint8Array(a), y = new Uint8Array(b);
  return x.length === y.length && x.every((v, i) => v === y[i]);
}
window.useMicrophone = async () => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  stream.getTracks().forEach((track) => track.stop());
  return true;
};
window.makeOffer = async () => {
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('data', { ordered: false, maxRetransmits: 0, protocol: 'raw' });
  dc.binaryType = 'arraybuffer';
  Object.assign(window, { pc, dc, remote: [], states: [], inbox: [] });
  pc.onconnectionstatechange = () => states.push(pc.connectionState);
  pc.ondatachannel = (e) => {
    const c = e.channel;
    remote.push({ label: c.label, protocol: c.protocol, ordered: c.ordered, maxRetransmits: c.maxRetransmits,
                  maxPacketLifeTime: c.maxPacketLifeTime, negotiated: c.negotiated, id: c.id });
  };
  dc.onmessage = (e) => inbox.push(e.data);
  await pc.setLocalDescription(await pc.createOffer());
  await waitFor(() => pc.iceGatheringState === 'complete', 15000);
  return btoa(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
};
window.connect = async (answerText) => {
  await pc.setRemoteDescription(JSON.parse(atob(answerText)));
  await waitFor(() => dc.readyState === 'open' && remote.length > 0, 30000);
  return true;
};
function numbered(number, size) {
  const message = new Uint8Array(size).map((_, i) => (number + i) % 251);
  new DataView(message.buffer).setUint32(0, number);
  return message;
}
// `count` numbered messages of `size` bytes, `perSecond` a second; counts the
// echoes that come back whole within `drainMs` of the last.
window.flow = async (count, size, perSecond, drainMs) => {
  const echoed = new Set();
  let wrong = 0;
  dc.onmessage = (e) => {
    const got = new Uint8Array(e.data);
    const number = got.length === size ? new DataView(e.data).getUint32(0) : -1;
    if (number >= 0 && number < count && equal(e.data, numbered(number, size).buffer)) echoed.add(number);
    else ++wrong;
  };
  const start = performance.now();
  for (let i = 0; i < count; ++i) {
    const wait = start + (i * 1000) / perSecond - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    dc.send(numbered(i, size).buffer);
  }
  await new Promise((resolve) => setTimeout(resolve, drainMs));
  const report = { flow: { sent: count, echoed: echoed.size, wrong }, states: states.slice() };
  pc.close();
  return report;
};
window.finish = async (answerText) => {
  await window.connect(answerText);
  const large = new Uint8Array(60000).map((_, i) => i % 251);
  const cases = { binary: new Uint8Array([0, 1, 2, 255]).buffer, text: 'hello \u00e9', empty_binary: new ArrayBuffer(0),
                  empty_text: '', large_binary: large.buffer };
  const echoed = {};
  for (const [name, message] of Object.entries(cases)) {
    echoed[name] = false;
    for (let attempt = 0; attempt < 3 && !echoed[name]; ++attempt) {
      inbox.length = 0;
      dc.send(message);
      try { await waitFor(() => inbox.length > 0, 3000); } catch (e) { continue; }
      echoed[name] = typeof inbox[0] === typeof message && equal(inbox[0], message);
    }
  }
  const stats = await pc.getStats();
  let pair = null;
  stats.forEach((s) => {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
      const local = stats.get(s.localCandidateId), remoteCandidate = stats.get(s.remoteCandidateId);
      pair = { local: local && local.candidateType, remote: remoteCandidate && remoteCandidate.candidateType };
    }
  });
  const report = { remote_channels: remote, echoed, states: states.slice(), local_channel_id: dc.id, pair };
  pc.close();
  return report;
};
</script>"""

# The flow of --flow: 500-byte messages, 200 a second, echoes awaited for
# 2 s after the last.
FLOW_SIZE = 500
FLOW_RATE = 200
FLOW_DRAIN_MS = 2000

# Only loopback is ever asked for; no proxy from the environment applies.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def log(text):
    sys.stderr.write(f"chromium_peer: {text}\n")
    sys.stderr.flush()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/":
            self.send_error(404)
            return
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DevTools:
    """One DevTools websocket: numbered calls answered by id, console events
    copied to standard error."""

    def __init__(self, socket):
        self.socket = socket
        self.ids = itertools.count(1)
        self.pending = {}
        self.reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def open(cls, url, timeout=10):
        socket = await asyncio.wait_for(websockets.connect(url, max_size=None, ping_interval=None), timeout)
        return cls(socket)

    async def _read(self):
        try:
            async for text in self.socket:
                message = json.loads(text)
                if "id" in message:
                    future = self.pending.pop(message["id"], None)
                    if future is not None and not future.done():
                        future.set_result(message)
                elif message.get("method") == "Runtime.consoleAPICalled":
                    args = message["params"].get("args", [])
                    log("[page] " + " ".join(str(a.get("value", a.get("description", ""))) for a in args))
        except websockets.ConnectionClosed:
            pass
        finally:
            for future in self.pending.values():
                if not future.done():
                    future.set_exception(ConnectionError("DevTools connection closed"))
            self.pending.clear()

    async def call(self, method, params=None, timeout=10):
        number = next(self.ids)
        future = asyncio.get_running_loop().create_future()
        self.pending[number] = future
        await self.socket.send(json.dumps({"id": number, "method": method, "params": params or {}}))
        try:
            message = await asyncio.wait_for(future, timeout)
        finally:
            self.pending.pop(number, None)
        if "error" in message:
            raise RuntimeError(f"{method}: {message['error'].get('message')}")
        return message["result"]

    async def evaluate(self, expression, timeout):
        """The value of an expression in the page, its promise awaited."""
        result = await self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                      "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise RuntimeError(details.get("exception", {}).get("description") or details.get("text"))
        return result["result"].get("value")

    async def close(self):
        self.reader.cancel()
        try:
            await asyncio.wait_for(self.socket.close(), 5)
        except (asyncio.TimeoutError, OSError):
            pass


def devtools_port(user_data, browser, timeout=30):
    """The port Chromium chose, from the file it writes once listening."""
    path = os.path.join(user_data, "DevToolsActivePort")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            raise RuntimeError(f"chromium exited ({browser.returncode}) before listening")
        try:
            with open(path) as file:
                lines = file.read().split("\n")
            if len(lines) >= 2 and lines[0].isdigit() and lines[1]:
                return int(lines[0]), lines[1]
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"no DevToolsActivePort within {timeout} s")


def page_target(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with LOCAL.open(f"http://127.0.0.1:{port}/json/list", timeout=5) as response:
            targets = json.load(response)
        for target in targets:
            if target.get("type") == "page" and target.get("webSocketDebuggerUrl"):
                return target["webSocketDebuggerUrl"]
        time.sleep(0.1)
    raise RuntimeError(f"no page target within {timeout} s")


def read_line(timeout):
    """One line of standard input, or an error after timeout seconds."""
    box = []
    done = threading.Event()

    def reader():
        box.append(sys.stdin.readline())
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    if not done.wait(timeout) or not box[0]:
        raise RuntimeError("no answer on standard input")
    return box[0].strip()


async def wait_for_page(page, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if await page.evaluate("document.readyState === 'complete' && typeof window.finish === 'function'", 5):
                return
        except RuntimeError:
            pass  # the context is being replaced by the navigation
        await asyncio.sleep(0.05)
    raise RuntimeError(f"page not loaded within {timeout} s")


async def drive(port, browser_path, origin, grant, flow):
    loop = asyncio.get_running_loop()
    browser = await DevTools.open(f"ws://127.0.0.1:{port}{browser_path}")
    page = None
    try:
        if grant:
            await browser.call("Browser.grantPermissions",
                               {"origin": origin, "permissions": ["audioCapture", "videoCapture"]})
        page_url = await loop.run_in_executor(None, page_target, port)
        page = await DevTools.open(page_url)
        await page.call("Runtime.enable")
        await page.call("Page.navigate", {"url": origin + "/"})
        await wait_for_page(page)
        if grant:
            # Permission alone is not enough: the page must have used a device.
            await page.evaluate("window.useMicrophone()", 15)
        offer = await page.evaluate("window.makeOffer()", 30)
        sys.stdout.write(offer + "\n")
        sys.stdout.flush()
        answer = await loop.run_in_executor(None, read_line, 60)
        if flow:
            await page.evaluate(f"window.connect({json.dumps(answer)})", 60)
            sys.stdout.write(json.dumps({"open": True}) + "\n")
            sys.stdout.flush()
            await loop.run_in_executor(None, read_line, 60)  # go
            report = await page.evaluate(f"window.flow({flow}, {FLOW_SIZE}, {FLOW_RATE}, {FLOW_DRAIN_MS})",
                                         flow / FLOW_RATE + 60)
        else:
            report = await page.evaluate(f"window.finish({json.dumps(answer)})", 90)
        sys.stdout.write(json.dumps(report) + "\n")
        sys.stdout.flush()
    finally:
        if page is not None:
            await page.close()
        try:
            await browser.call("Browser.close", timeout=5)
        except (RuntimeError, ConnectionError, asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
        await browser.close()


def stop(browser):
    """Ends Chromium and every helper process it started (its own group)."""
    try:
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(browser.pid, number)
        except ProcessLookupError:
            break
        try:
            browser.wait(timeout=5)
        except subprocess.TimeoutExpired:
            continue
        if number == signal.SIGTERM:
            time.sleep(0.2)  # let the group's other members go too


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grant", action="store_true")
    parser.add_argument("--flow", type=int, default=0)
    options = parser.parse_args()
    grant = options.grant
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    user_data = tempfile.mkdtemp(prefix="grenlow-chromium-")
    args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-proxy-server", f"--user-data-dir={user_data}", "--remote-debugging-port=0"]
    if grant:
        args += ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]
    args.append("about:blank")
    chromium_log = open(os.path.join(user_data, "chromium.log"), "w+")
    browser = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=chromium_log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    status = 1
    try:
        port, browser_path = devtools_port(user_data, browser)
        asyncio.run(drive(port, browser_path, origin, grant, options.flow))
        status = 0
    except Exception as error:  # noqa: BLE001 - reported with chromium's own log
        log(f"{type(error).__name__}: {error}")
        chromium_log.flush()
        chromium_log.seek(0)
        for line in chromium_log.read().splitlines()[-30:]:
            log(f"[chromium] {line}")
    finally:
        stop(browser)
        chromium_log.close()
        server.shutdown()
        server.server_close()
        shutil.rmtree(user_data, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
