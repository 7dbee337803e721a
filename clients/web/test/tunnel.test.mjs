// connect() and the tunnel against a peer connection and a relay of the
// test's own, as Node.js runs the library with a WebRTC implementation it is
// given: an early failure of the peer connection ends connect() at once;
// send() holds to the answer's limit, and a full send queue or the
// bufferedAmount threshold drop and count; WebCrypto comes from node:crypto
// when there is no global one (Node.js 18).
//
//   node --test clients/web/test/tunnel.test.mjs      (Node.js 18 or later)

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { connect, MAX_DATAGRAM_SIZE, openEnvelope, sealEnvelope } from '../grenlow-client.js';

const PSK = 'tunnel test key';
const ANSWER_SDP = 'v=0\r\na=max-message-size:2040\r\n';
// Far beyond the test's own time limit: a rejection that waited for it
// would never come in time.
const LONG_TIMEOUT_MS = 3600000;

function answerText() {
  return Buffer.from(JSON.stringify({ type: 'answer', sdp: ANSWER_SDP })).toString('base64');
}

class FakeChannel extends EventTarget {
  constructor(label) {
    super();
    this.label = label;
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.sent = [];
    this.queueFull = false;
  }

  send(view) {
    if (this.queueFull) throw new DOMException('send queue is full', 'OperationError');
    this.sent.push(view.byteLength);
  }

  close() {
    this.readyState = 'closed';
  }
}

// What happens after the answer: `afterAnswer(pc)` plays the peer
// connection's part (open grenlow's channel, or fail).
function fakePeerConnection({ afterAnswer, maxMessageSize }) {
  return class FakePeerConnection extends EventTarget {
    constructor() {
      super();
      this.connectionState = 'new';
      this.iceConnectionState = 'new';
      this.iceGatheringState = 'new';
      this.localDescription = null;
      this.sctp = null;
      this.maxMessageSize = maxMessageSize;
      FakePeerConnection.last = this;
    }

    createDataChannel(label) {
      return new FakeChannel(label);
    }

    async createOffer() {
      return { type: 'offer', sdp: 'v=0\r\n' };
    }

    async setLocalDescription(description) {
      this.localDescription = description;
      this.iceGatheringState = 'complete';
      setTimeout(() => this.dispatchEvent(new Event('icegatheringstatechange')), 0);
    }

    async setRemoteDescription(description) {
      assert.equal(description.sdp, ANSWER_SDP);
      if (this.maxMessageSize !== undefined) this.sctp = { maxMessageSize: this.maxMessageSize };
      setTimeout(() => afterAnswer(this), 0);
    }

    set(name, state) {
      this[name] = state;
      this.dispatchEvent(new Event(name === 'connectionState' ? 'connectionstatechange' : 'iceconnectionstatechange'));
    }

    openChannel() {
      const event = new Event('datachannel');
      event.channel = new FakeChannel('data');
      this.channel = event.channel;
      this.set('connectionState', 'connected');
      this.dispatchEvent(event);
    }

    close() {
      this.connectionState = 'closed';
    }
  };
}

// A relay with grenlow behind it: opens the offer's envelope and answers.
class FakeRelay extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.readyState = 0;
    setTimeout(() => {
      this.readyState = 1;
      this.onopen && this.onopen();
    }, 0);
  }

  async send(envelope) {
    await openEnvelope(PSK, envelope);
    const reply = await sealEnvelope(PSK, answerText());
    this.onmessage && this.onmessage({ data: reply });
  }

  close() {
    this.readyState = 3;
  }
}

function connectWith(PeerConnection, extra = {}) {
  return connect({
    url: 'ws://relay.invalid/test',
    psk: PSK,
    timeoutMs: LONG_TIMEOUT_MS,
    RTCPeerConnection: PeerConnection,
    WebSocket: FakeRelay,
    ...extra,
  });
}

test('connect rejects as soon as the peer connection fails, not at its time-out', { timeout: 10000 }, async () => {
  const cases = [
    // Firefox without candidates: ICE fails, the connection's state lags.
    { name: 'ICE failed', fail: (pc) => pc.set('iceConnectionState', 'failed'), reason: /peer connection failed/ },
    { name: 'connection failed', fail: (pc) => pc.set('connectionState', 'failed'), reason: /peer connection failed/ },
    { name: 'connection closed', fail: (pc) => pc.set('connectionState', 'closed'), reason: /peer connection closed/ },
  ];
  for (const c of cases) {
    await assert.rejects(connectWith(fakePeerConnection({ afterAnswer: c.fail })), (error) => {
      assert.match(error.message, /^connection failed: /, c.name);
      assert.match(error.message, c.reason, c.name);
      return true;
    });
  }
});

test('send holds to the limit, and drops and counts when the queue is full or over the threshold', async () => {
  const PeerConnection = fakePeerConnection({ afterAnswer: (pc) => pc.openChannel(), maxMessageSize: 2040 });
  const tunnel = await connectWith(PeerConnection, { maxBufferedAmount: 4096 });
  const channel = PeerConnection.last.channel;
  assert.equal(tunnel.maxMessageSize, 2040);

  assert.equal(tunnel.send(new Uint8Array(MAX_DATAGRAM_SIZE)), true);
  assert.throws(() => tunnel.send(new Uint8Array(MAX_DATAGRAM_SIZE + 1)), RangeError);
  assert.throws(() => tunnel.send(new Uint8Array(65508)), RangeError);
  assert.deepEqual(channel.sent, [2040]);

  channel.bufferedAmount = 4097;
  assert.equal(tunnel.send(new Uint8Array(10)), false);
  channel.bufferedAmount = 0;
  channel.queueFull = true;
  assert.equal(tunnel.send(new Uint8Array(10)), false);
  channel.queueFull = false;
  assert.equal(tunnel.send(new Uint8Array(10)), true);
  assert.equal(tunnel.dropped, 2);
  assert.deepEqual(channel.sent, [2040, 10]);

  tunnel.close();
  assert.throws(() => tunnel.send(new Uint8Array(1)), /the tunnel is closed/);
});

test('a peer that allows less than grenlow carries lowers the limit', async () => {
  const tunnel = await connectWith(fakePeerConnection({ afterAnswer: (pc) => pc.openChannel(), maxMessageSize: 1200 }));
  assert.equal(tunnel.maxMessageSize, 1200);
  assert.throws(() => tunnel.send(new Uint8Array(1201)), RangeError);
  assert.equal(tunnel.send(new Uint8Array(1200)), true);
  tunnel.close();
});

test('without a global crypto (Node.js 18) the envelope uses node:crypto', async () => {
  const global = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true, writable: true });
  try {
    assert.equal(globalThis.crypto, undefined);
    const sealed = await sealEnvelope(PSK, 'message');
    assert.equal(await openEnvelope(PSK, sealed), 'message');
  } finally {
    if (global) Object.defineProperty(globalThis, 'crypto', global);
    else delete globalThis.crypto;
  }
});
