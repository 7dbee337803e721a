// Headless Chromium (Debian's /usr/bin/chromium, driven by playwright-core)
// as the offering peer of the interop tests. The page is served from a local
// HTTP server on 127.0.0.1 (a public origin could not reach local peers).
//
// Speaks the one-line base64 JSON description texts: prints the offer once
// gathering is complete, reads the answer from standard input, waits for the
// peer's channel "data", sends binary, text and empty messages on its own
// channel and expects each echoed back unchanged. Prints a JSON report.
//
//   node chromium_peer.js [--grant]
// --grant gives the page camera and microphone permission: Chromium then
// offers its host addresses instead of mDNS names (or none at all in a
// namespace without a default route).

'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

const PAGE = `<!doctype html><meta charset="utf-8"><title>grenlow interop</title>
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
window.finish = async (answerText) => {
  await pc.setRemoteDescription(JSON.parse(atob(answerText)));
  await waitFor(() => dc.readyState === 'open' && remote.length > 0, 30000);
  const large = new Uint8Array(60000).map((_, i) => i % 251);
  const cases = { binary: new Uint8Array([0, 1, 2, 255]).buffer, text: 'hello \\u00e9', empty_binary: new ArrayBuffer(0),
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
</script>`;

function readLine(timeoutMs) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: process.stdin });
    const timer = setTimeout(() => { rl.close(); reject(new Error('no answer on standard input')); }, timeoutMs);
    rl.once('line', (line) => { clearTimeout(timer); rl.close(); resolve(line.trim()); });
  });
}

async function main() {
  const grant = process.argv.includes('--grant');
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'grenlow-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userData, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync',
             ...(grant ? ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] : [])],
    });
    if (grant) {
      await context.grantPermissions(['camera', 'microphone'], { origin });
    }
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (message) => process.stderr.write(`[page] ${message.text()}\n`));
    await page.goto(origin);
    if (grant) {
      // Permission alone is not enough: the page must have used a device.
      await page.evaluate(async () => {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        stream.getTracks().forEach((track) => track.stop());
      });
    }
    const offer = await page.evaluate(() => window.makeOffer());
    process.stdout.write(offer + '\n');
    const answer = await readLine(60000);
    const report = await page.evaluate((text) => window.finish(text), answer);
    process.stdout.write(JSON.stringify(report) + '\n');
  } finally {
    if (context) await context.close();
    server.close();
    fs.rmSync(userData, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (error) => {
  process.stderr.write(`chromium_peer: ${error.stack || error}\n`);
  process.exit(1);
});
