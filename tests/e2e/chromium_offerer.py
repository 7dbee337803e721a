"""Headless Chromium as the offering peer of the tunnel tests.

Reuses the DevTools driver of tests/interop/chromium_peer.py with a page of
its own: after the answer it waits for the channel grenlow opens ("data"),
sends binary, text and empty messages and a 2040-byte one on that channel,
and expects each back as the same bytes (grenlow forwards messages as
datagrams to its echo service and the echoes back as binary messages); then
reports the largest message Chromium lets the page send (pc.sctp's
maxMessageSize, from the answer) and what a send of 65,508 bytes does.
Prints the offer line, reads the answer line, prints a JSON report.

  /usr/bin/python3 chromium_offerer.py [--grant]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "interop"))

import chromium_peer  # noqa: E402

PAGE = r"""<!doctype html><meta charset="utf-8"><title>grenlow tunnel</title>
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
function bytesOf(message) {
  return typeof message === 'string' ? new TextEncoder().encode(message) : new Uint8Array(message);
}
function sameBytes(a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}
window.useMicrophone = async () => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  stream.getTracks().forEach((track) => track.stop());
  return true;
};
window.makeOffer = async () => {
  const pc = new RTCPeerConnection();
  const own = pc.createDataChannel('data', { ordered: false, maxRetransmits: 0, protocol: 'raw' });
  Object.assign(window, { pc, own, theirs: null, remote: [], states: [], inbox: [], kinds: [] });
  pc.onconnectionstatechange = () => states.push(pc.connectionState);
  pc.ondatachannel = (e) => {
    const c = e.channel;
    c.binaryType = 'arraybuffer';
    remote.push({ label: c.label, protocol: c.protocol, ordered: c.ordered, maxRetransmits: c.maxRetransmits,
                  maxPacketLifeTime: c.maxPacketLifeTime, negotiated: c.negotiated });
    c.onmessage = (m) => { inbox.push(m.data); kinds.push(typeof m.data); };
    window.theirs = c;
  };
  await pc.setLocalDescription(await pc.createOffer());
  await waitFor(() => pc.iceGatheringState === 'complete', 15000);
  return btoa(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
};
window.finish = async (answerText) => {
  await pc.setRemoteDescription(JSON.parse(atob(answerText)));
  await waitFor(() => theirs !== null && theirs.readyState === 'open', 30000);
  const cases = { binary: new Uint8Array([0, 1, 2, 255]).buffer, text: 'hello \u00e9',
                  empty_binary: new ArrayBuffer(0), empty_text: '',
                  mtu_binary: new Uint8Array(2040).map((_, i) => i % 251).buffer };
  const echoed = {};
  for (const [name, message] of Object.entries(cases)) {
    echoed[name] = false;
    for (let attempt = 0; attempt < 3 && !echoed[name]; ++attempt) {
      inbox.length = 0;
      kinds.length = 0;
      theirs.send(message);
      try { await waitFor(() => inbox.length > 0, 3000); } catch (e) { continue; }
      echoed[name] = kinds[0] === 'object' && sameBytes(new Uint8Array(inbox[0]), bytesOf(message));
    }
  }
  // RFC 8841: the answer's a=max-message-size, as Chromium applies it. A
  // send over it is refused by Chromium itself, before anything leaves.
  let oversize_refused = null;
  try { theirs.send(new ArrayBuffer(65508)); oversize_refused = false; } catch (e) { oversize_refused = e.name; }
  const report = { remote_channels: remote, echoed, states: states.slice(),
                   max_message_size: pc.sctp ? pc.sctp.maxMessageSize : null, oversize_refused };
  pc.close();
  return report;
};
</script>"""

if __name__ == "__main__":
    chromium_peer.PAGE = PAGE
    sys.exit(chromium_peer.main())
