"""Headless Firefox ESR (Debian's firefox-esr) as the offering peer of the
tunnel tests, without a WebDriver: a page of its own, served with a small
collector on 127.0.0.1, makes the offer and POSTs it; this script prints it
as one line, reads the answer line and serves it to the page, which then
waits for grenlow's channel "data", sends binary, text, empty and 2040-byte
messages on it, expects each back, tries a send of 65,508 bytes, and POSTs a
report that this script prints as one JSON line.

Firefox's host candidates are mDNS names unless
media.peerconnection.ice.obfuscate_host_addresses is off, and without a
microphone permission it gathers only the default route's interface: the
profile turns both off, so the offer carries the namespace's address.

  /usr/bin/python3 firefox_offerer.py
"""

import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

FIREFOX = "/usr/bin/firefox-esr"
STEP_SECONDS = 60

PREFERENCES = {
    "media.peerconnection.ice.obfuscate_host_addresses": False,
    "permissions.default.microphone": 1,
    "media.navigator.permission.disabled": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.enabled": False,
    "network.proxy.type": 0,
}

PAGE = r"""<!doctype html><meta charset="utf-8"><title>grenlow tunnel</title>
<script>
const post = (path, value) => fetch(path, { method: 'POST', body: JSON.stringify(value) });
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
const bytesOf = (m) => typeof m === 'string' ? new TextEncoder().encode(m) : new Uint8Array(m);
const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('data', { ordered: false, maxRetransmits: 0, protocol: 'raw' });
    const states = [];
    let theirs = null;
    const inbox = [];
    pc.onconnectionstatechange = () => states.push(pc.connectionState);
    pc.ondatachannel = (e) => {
      theirs = e.channel;
      theirs.binaryType = 'arraybuffer';
      theirs.onmessage = (m) => inbox.push(m.data);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await waitFor(() => pc.iceGatheringState === 'complete', 15000);
    await post('/offer', btoa(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp })));
    let answer = null;
    for (let i = 0; i < 3000 && answer === null; ++i) {
      const reply = await fetch('/answer');
      if (reply.status === 200) answer = await reply.text();
      else await new Promise((r) => setTimeout(r, 20));
    }
    await pc.setRemoteDescription(JSON.parse(atob(answer)));
    await waitFor(() => theirs !== null && theirs.readyState === 'open', 30000);
    const cases = { binary: new Uint8Array([0, 1, 2, 255]).buffer, text: 'hello \u00e9',
                    empty_binary: new ArrayBuffer(0), mtu_binary: new Uint8Array(2040).map((_, i) => i % 251).buffer };
    const echoed = {};
    for (const [name, message] of Object.entries(cases)) {
      echoed[name] = false;
      for (let attempt = 0; attempt < 3 && !echoed[name]; ++attempt) {
        inbox.length = 0;
        theirs.send(message);
        try { await waitFor(() => inbox.length > 0, 3000); } catch (e) { continue; }
        echoed[name] = typeof inbox[0] !== 'string' && sameBytes(new Uint8Array(inbox[0]), bytesOf(message));
      }
    }
    let oversize_refused = false;
    try { theirs.send(new ArrayBuffer(65508)); } catch (e) { oversize_refused = e.name; }
    const report = { echoed, states: states.slice(), max_message_size: pc.sctp ? pc.sctp.maxMessageSize : null,
                     oversize_refused, offer_has_candidate: /a=candidate:/.test(pc.localDescription.sdp) };
    pc.close();
    await post('/report', report);
  } catch (error) {
    await post('/report', { error: `${error.name}: ${error.message}` });
  }
})();
</script>"""


def log(text):
    print(f"[firefox_offerer] {text}", file=sys.stderr, flush=True)


class Collector(http.server.BaseHTTPRequestHandler):
    """The page, and what the page reports: /offer, /report (POST); the
    answer for it (GET /answer, 204 until there is one)."""

    posts = queue.Queue()
    answer = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/":
            self.reply(200, PAGE.encode(), "text/html; charset=utf-8")
        elif self.path == "/answer":
            answer = Collector.answer
            self.reply(200, answer.encode()) if answer else self.reply(204)
        else:
            self.reply(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        Collector.posts.put((self.path, json.loads(self.rfile.read(length))))
        self.reply(200)


def next_post(path):
    try:
        got, value = Collector.posts.get(timeout=STEP_SECONDS)
    except queue.Empty:
        raise SystemExit(f"no {path} from the page within {STEP_SECONDS} s")
    if got != path:
        raise SystemExit(f"the page sent {got} ({value}) where {path} was due")
    return value


def stop(browser):
    """Firefox and the processes it started (its own process group)."""
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.killpg(browser.pid, sig)
        except ProcessLookupError:
            pass
        try:
            browser.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="grenlow-firefox-")
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFERENCES.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
    firefox_log = open(os.path.join(profile, "firefox.log"), "w+")
    env = dict(os.environ, MOZ_HEADLESS="1", HOME=profile)
    browser = subprocess.Popen([FIREFOX, "--headless", "--no-remote", "--profile", profile,
                                f"http://127.0.0.1:{server.server_address[1]}/"],
                               stdin=subprocess.DEVNULL, stdout=firefox_log, stderr=subprocess.STDOUT, env=env,
                               start_new_session=True)
    status = 1
    try:
        print(next_post("/offer"), flush=True)
        Collector.answer = sys.stdin.readline().strip()
        print(json.dumps(next_post("/report")), flush=True)
        status = 0
    except SystemExit as error:
        log(str(error))
        firefox_log.flush()
        firefox_log.seek(0)
        for line in firefox_log.read().splitlines()[-30:]:
            log(f"[firefox] {line}")
    finally:
        stop(browser)
        firefox_log.close()
        server.shutdown()
        server.server_close()
        shutil.rmtree(profile, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
