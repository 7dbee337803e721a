// grenlow-client: the browser end of a grenlow tunnel. It makes a complete
// (non-trickle) WebRTC offer, exchanges it with a grenlow answerer through a
// WebSocket relay (connect) or by copy and paste (createOffer), and hands the
// caller the channel "data" that grenlow opens, as a datagram tunnel: one
// message is one datagram to or from the UDP service behind grenlow.
//
// Uses nothing but globalThis.crypto (WebCrypto), RTCPeerConnection and
// WebSocket, so it runs in any current browser (WebCrypto needs a secure
// context: https, or http on localhost / 127.0.0.1). In Node.js 18 or later
// it runs with a WebRTC implementation given to connect() or createOffer()
// (RTCPeerConnection, and WebSocket where Node.js has none), and takes
// WebCrypto from node:crypto when there is no global one.
//
// Offer and answer texts: base64 (RFC 4648, padded) of the UTF-8 JSON text
// {"type":"offer"|"answer","sdp":"..."}.
//
// Signaling envelope, on the wire (compact JSON, keys in this order):
//   {"MessageWithTime":"{\"Timestamp\":\"1700000000000000\",\"Message\":\"<offer or answer text>\"}",
//    "MAC":"<HMAC-SHA256 of MessageWithTime keyed with the PSK, 64 lower-case hex digits>"}
// Timestamp: microseconds since 1970-01-01T00:00:00Z, decimal. A receiver
// accepts it when |Timestamp - its clock| is strictly less than the
// tolerance (30 s unless configured).
//
// Relay exchange for an offerer: open a WebSocket to the relay URL of the
// path the answerer listens on, send one text message (the offer envelope),
// receive one text message (the answer envelope), close.

const CHANNEL_LABEL = 'data';
// The offerer's own channel: it only gives the offer its application
// section and carries nothing. Its settings are those of grenlow's channel.
const CHANNEL_OPTIONS = { ordered: false, maxRetransmits: 0, protocol: 'raw' };

/** Milliseconds that connect() and createOffer() wait by default. */
export const DEFAULT_TIMEOUT_MS = 30000;
/** grenlow's default sTimeTolerance, in seconds. */
export const DEFAULT_TOLERANCE_SECONDS = 30;
/** The largest datagram grenlow forwards, in bytes, either way; its answer says so (a=max-message-size). */
export const MAX_DATAGRAM_SIZE = 2040;

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
const MICROS_PER_SECOND = 1000000n;

const encoder = new TextEncoder();
// A UTF-16 code unit of a surrogate pair standing alone: such a string has no
// UTF-8 form, so grenlow could not have written or read it.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

// ---- the envelope ----------------------------------------------------------

function utf8(text, what) {
  if (typeof text !== 'string') throw new TypeError(`${what} must be a string`);
  if (LONE_SURROGATE.test(text)) throw new TypeError(`${what} is not Unicode text (lone surrogate)`);
  return encoder.encode(text);
}

// WebCrypto: the global one (browsers, Node.js 19 and later), else Node.js
// 18's node:crypto webcrypto. The module name is a variable so that bundlers
// for the browser leave it alone.
const NODE_CRYPTO = 'node:crypto';
let nodeSubtle = null;

async function subtle() {
  const subtleCrypto = globalThis.crypto && globalThis.crypto.subtle;
  if (subtleCrypto) return subtleCrypto;
  if (nodeSubtle === null && typeof process === 'object' && process.versions && process.versions.node) {
    try {
      nodeSubtle = (await import(NODE_CRYPTO)).webcrypto.subtle;
    } catch {
      nodeSubtle = undefined;
    }
  }
  if (!nodeSubtle) throw new Error('WebCrypto is not available (a secure context is needed: https or localhost)');
  return nodeSubtle;
}

// RFC 2104 pads a key shorter than the 64-byte block with zero bytes, so the
// empty key and the one-byte key 0x00 give the same MAC. WebCrypto refuses
// keys of length zero; the empty PSK is imported as that one byte.
async function hmacKey(psk, usage) {
  let raw = utf8(psk, 'psk');
  if (raw.length === 0) raw = new Uint8Array(1);
  return (await subtle()).importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, false, [usage]);
}

// Microseconds since the epoch: the given value, or the clock's.
function clockMicros(nowMicros) {
  const micros = nowMicros === undefined ? BigInt(Date.now()) * 1000n : BigInt(nowMicros);
  if (micros < 0n) throw new RangeError('the clock is before 1970-01-01T00:00:00Z');
  if (micros > INT64_MAX) throw new RangeError('the time stamp exceeds the signed 64-bit range');
  return micros;
}

function toleranceMicros(seconds) {
  const micros = BigInt(seconds) * MICROS_PER_SECOND;
  if (micros < 0n) throw new RangeError('the tolerance must not be negative');
  if (micros > INT64_MAX) throw new RangeError('the tolerance in microseconds exceeds the signed 64-bit range');
  return micros;
}

function hex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function refused(detail) {
  return new Error(`envelope refused: ${detail}`);
}

// The compact two-field form. JSON.stringify escapes a string exactly as
// grenlow writes it: \" \\ \b \t \n \f \r, \u00xx (lower-case) for the
// other control characters, every other character as it is.
function writePair(firstName, first, secondName, second) {
  const field = (name, value) => `${JSON.stringify(name)}:${JSON.stringify(value)}`;
  return `{${field(firstName, first)},${field(secondName, second)}}`;
}

// The keys of a top-level JSON object, in order, repeats included. The text
// must already have passed JSON.parse.
function topLevelKeys(text) {
  const keys = [];
  let depth = 0;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (c === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
      if (depth === 1) {
        let next = end + 1;
        while (' \t\n\r'.includes(text[next])) ++next;
        if (text[next] === ':') keys.push(JSON.parse(text.slice(i, end + 1)));
      }
      i = end;
    } else if (c === '{' || c === '[') {
      ++depth;
    } else if (c === '}' || c === ']') {
      --depth;
    }
  }
  return keys;
}

// The two string fields of a record, read as grenlow reads them: an object
// with both fields once each (other keys skipped), or an array of exactly
// the two values in field order. Throws an Error with the fault.
function readPair(text, record, firstName, secondName) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(`${record} is not JSON (${error.message})`);
  }
  let pair;
  if (Array.isArray(value)) {
    if (value.length !== 2) throw new Error(`${record}: an array of ${value.length} elements, not 2`);
    pair = value;
  } else if (value !== null && typeof value === 'object') {
    const keys = topLevelKeys(text);
    for (const name of [firstName, secondName]) {
      const count = keys.filter((key) => key === name).length;
      if (count !== 1) throw new Error(`${record}: ${count ? 'duplicate' : 'missing'} field \`${name}\``);
    }
    pair = [value[firstName], value[secondName]];
  } else {
    throw new Error(`${record}: expected an object or an array`);
  }
  [firstName, secondName].forEach((name, index) => {
    if (typeof pair[index] !== 'string') throw new Error(`${record}: \`${name}\` is not a string`);
    if (LONE_SURROGATE.test(pair[index])) throw new Error(`${record}: \`${name}\` holds a lone surrogate`);
  });
  return pair;
}

/**
 * The envelope text of messageText, keyed with psk and stamped with
 * nowMicros (microseconds since the epoch; the clock's when omitted).
 */
export async function sealEnvelope(psk, messageText, nowMicros) {
  utf8(messageText, 'message');
  const messageWithTime = writePair('Timestamp', clockMicros(nowMicros).toString(), 'Message', messageText);
  const key = await hmacKey(psk, 'sign');
  const mac = new Uint8Array(await (await subtle()).sign('HMAC', key, encoder.encode(messageWithTime)));
  return writePair('MessageWithTime', messageWithTime, 'MAC', hex(mac));
}

/**
 * The Message of an envelope text, checked as grenlow checks one: the MAC
 * over MessageWithTime exactly as received (hex, either case), then the time
 * stamp against nowMicros (the clock's when omitted) under toleranceSeconds.
 * Rejects with an Error "envelope refused: ..." otherwise.
 */
export async function openEnvelope(psk, envelopeText, nowMicros, toleranceSeconds = DEFAULT_TOLERANCE_SECONDS) {
  const clock = clockMicros(nowMicros);
  const tolerance = toleranceMicros(toleranceSeconds);
  if (typeof envelopeText !== 'string') throw new TypeError('the envelope must be a string');
  let messageWithTime;
  let macText;
  try {
    [messageWithTime, macText] = readPair(envelopeText, 'HashAuthenticatedMessage', 'MessageWithTime', 'MAC');
  } catch (error) {
    throw refused(`not an envelope: ${error.message}`);
  }
  if (!/^(?:[0-9a-fA-F]{2})*$/.test(macText)) throw refused('MAC is not hexadecimal');
  const mac = new Uint8Array(macText.length / 2).map((_, i) => parseInt(macText.slice(2 * i, 2 * i + 2), 16));
  // verify() compares in constant time and refuses a MAC of another length.
  const key = await hmacKey(psk, 'verify');
  if (!(await (await subtle()).verify('HMAC', key, mac, encoder.encode(messageWithTime)))) {
    throw refused('MAC mismatch');
  }
  let timestamp;
  let message;
  try {
    [timestamp, message] = readPair(messageWithTime, 'TimedMessage', 'Timestamp', 'Message');
  } catch (error) {
    throw refused(`MessageWithTime: ${error.message}`);
  }
  const stamp = /^[+-]?[0-9]+$/.test(timestamp) ? BigInt(timestamp) : null;
  if (stamp === null || stamp < INT64_MIN || stamp > INT64_MAX) {
    throw refused(`Timestamp is not a signed 64-bit decimal integer: ${JSON.stringify(timestamp)}`);
  }
  const distance = stamp > clock ? stamp - clock : clock - stamp;
  if (distance >= tolerance) {
    const off = Number(distance / 1000n) / 1000;
    throw refused(`time stamp too old or too new: ${off} s from this clock, tolerance ${toleranceSeconds} s`);
  }
  return message;
}

// ---- offer and answer texts ------------------------------------------------

function base64Encode(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function encodeOffer(description) {
  return base64Encode(encoder.encode(JSON.stringify({ type: description.type, sdp: description.sdp })));
}

// The answer description of an answer text; whitespace (line breaks of a
// pasted text) is ignored.
function decodeAnswer(answerText) {
  try {
    if (typeof answerText !== 'string') throw new TypeError('not a string');
    const bytes = Uint8Array.from(atob(answerText.replace(/\s+/g, '')), (c) => c.charCodeAt(0));
    const { type, sdp } = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    if (type !== 'answer' || typeof sdp !== 'string') throw new Error(`a description of type ${JSON.stringify(type)}`);
    return { type, sdp };
  } catch (error) {
    throw new Error(`connection failed: the answer text is not usable (${error.message})`);
  }
}

// ---- the tunnel ------------------------------------------------------------

function asBytes(data) {
  if (typeof data === 'string') return encoder.encode(data);
  return new Uint8Array(data);
}

// The largest message the peer takes: what the answer's a=max-message-size
// told the browser (RTCSctpTransport.maxMessageSize), never more than
// grenlow carries.
function messageLimit(pc) {
  const told = pc.sctp && pc.sctp.maxMessageSize;
  return typeof told === 'number' && told > 0 ? Math.min(told, MAX_DATAGRAM_SIZE) : MAX_DATAGRAM_SIZE;
}

/**
 * The channel "data" of a connected grenlow, as datagrams. Events:
 * "message" (event.data: Uint8Array), "statechange", "close" (once).
 */
class GrenlowTunnel extends EventTarget {
  #pc;
  #own;
  #channel;
  #closed = false;
  #handlers = { message: null, close: null };
  #maxBufferedAmount;
  #dropped = 0;

  constructor(pc, own, channel, maxBufferedAmount) {
    super();
    this.#pc = pc;
    this.#own = own;
    this.#channel = channel;
    this.#maxBufferedAmount = maxBufferedAmount;
    channel.binaryType = 'arraybuffer';
    channel.addEventListener('message', (event) => {
      this.dispatchEvent(new MessageEvent('message', { data: asBytes(event.data) }));
    });
    channel.addEventListener('close', () => this.close());
    pc.addEventListener('connectionstatechange', () => {
      if (this.#closed) return;
      this.dispatchEvent(new Event('statechange'));
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.close();
    });
    for (const type of Object.keys(this.#handlers)) {
      this.addEventListener(type, (event) => this.#handlers[type] && this.#handlers[type].call(this, event));
    }
  }

  /** The peer connection's state ("connected", "disconnected", "failed", "closed", ...). */
  get state() {
    return this.#closed ? 'closed' : this.#pc.connectionState;
  }

  get onmessage() {
    return this.#handlers.message;
  }
  set onmessage(handler) {
    this.#handlers.message = typeof handler === 'function' ? handler : null;
  }
  get onclose() {
    return this.#handlers.close;
  }
  set onclose(handler) {
    this.#handlers.close = typeof handler === 'function' ? handler : null;
  }

  /** The largest datagram send() takes, in bytes. */
  get maxMessageSize() {
    return messageLimit(this.#pc);
  }

  /** Datagrams send() dropped: the send queue was full, or over maxBufferedAmount. */
  get dropped() {
    return this.#dropped;
  }

  /** Bytes queued in the browser and not yet sent. */
  get bufferedAmount() {
    return this.#channel.bufferedAmount;
  }

  /**
   * Sends one datagram. True when it was queued; false when it was dropped
   * and counted (dropped): the browser's send queue was full, or it held more
   * than maxBufferedAmount bytes. Throws a RangeError over maxMessageSize and
   * an Error once the tunnel is closed.
   */
  send(bytes) {
    let view;
    if (bytes instanceof ArrayBuffer) view = new Uint8Array(bytes);
    else if (ArrayBuffer.isView(bytes)) view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    else throw new TypeError('send takes a Uint8Array or an ArrayBuffer');
    if (this.#closed || this.#channel.readyState !== 'open') throw new Error('the tunnel is closed');
    const limit = messageLimit(this.#pc);
    if (view.byteLength > limit) {
      throw new RangeError(`a datagram of ${view.byteLength} bytes is over the tunnel's limit of ${limit} bytes`);
    }
    if (this.#maxBufferedAmount !== undefined && this.#channel.bufferedAmount > this.#maxBufferedAmount) {
      ++this.#dropped;
      return false;
    }
    try {
      this.#channel.send(view);
    } catch (error) {
      // The browser's send queue is full (WebRTC: OperationError): the
      // datagram is dropped, as the network would drop it.
      if (error && error.name === 'OperationError' && this.#channel.readyState === 'open') {
        ++this.#dropped;
        return false;
      }
      throw error;
    }
    return true;
  }

  /** Ends the tunnel and its peer connection; "close" is dispatched once. */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#channel.close();
    this.#own.close();
    this.#pc.close();
    this.dispatchEvent(new Event('close'));
  }
}

// A promise that rejects with Error(message) after ms unless it settles first.
function within(promise, ms, message) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), Math.max(0, ms));
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// One offering peer connection, from the offer to grenlow's open channel.
class OfferingPeer {
  constructor(iceServers, PeerConnection = globalThis.RTCPeerConnection) {
    if (typeof PeerConnection !== 'function') {
      throw new Error('connection failed: WebRTC is not available here (give RTCPeerConnection)');
    }
    this.pc = new PeerConnection({ iceServers: iceServers || [] });
    this.own = this.pc.createDataChannel(CHANNEL_LABEL, CHANNEL_OPTIONS);
    // Rejects as soon as the peer connection fails or closes, whatever step
    // the connection is at; every wait races it.
    this.failed = new Promise((_, reject) => {
      const check = () => {
        // Firefox may report the failure of ICE before (or instead of) the
        // connection's own state.
        for (const state of [this.pc.connectionState, this.pc.iceConnectionState]) {
          if (state === 'failed' || state === 'closed') {
            reject(new Error(`connection failed: the peer connection ${state}`));
          }
        }
      };
      this.pc.addEventListener('connectionstatechange', check);
      this.pc.addEventListener('iceconnectionstatechange', check);
      check();
    });
    this.failed.catch(() => {});
    // grenlow's channel, open; or the reason the connection went down first.
    this.channel = Promise.race([
      new Promise((resolve) => {
        this.pc.addEventListener('datachannel', ({ channel }) => {
          if (channel.label !== CHANNEL_LABEL) return;
          channel.binaryType = 'arraybuffer';
          if (channel.readyState === 'open') resolve(channel);
          else channel.addEventListener('open', () => resolve(channel), { once: true });
        });
      }),
      this.failed,
    ]);
    this.channel.catch(() => {});
  }

  // The promise, or the failure of the peer connection if that comes first.
  unlessFailed(promise) {
    return Promise.race([promise, this.failed]);
  }

  // The offer text, once ICE gathering is complete.
  async offer(ms) {
    let candidates = 0;
    const gathered = new Promise((resolve) => {
      const check = () => this.pc.iceGatheringState === 'complete' && resolve();
      this.pc.addEventListener('icegatheringstatechange', check);
      this.pc.addEventListener('icecandidate', (event) => (event.candidate ? ++candidates : resolve()));
      check();
    });
    try {
      await this.pc.setLocalDescription(await this.pc.createOffer());
    } catch (error) {
      throw new Error(`connection failed: no offer could be made (${error.message})`);
    }
    await within(gathered, ms, `connection failed: ICE gathering did not complete within ${ms} ms`).catch((error) => {
      throw new Error(`${error.message} (${candidates} candidates so far)`);
    });
    return encodeOffer(this.pc.localDescription);
  }

  async accept(answerText, ms, maxBufferedAmount) {
    const answer = decodeAnswer(answerText);
    try {
      await this.pc.setRemoteDescription(answer);
    } catch (error) {
      throw new Error(`connection failed: the answer was not accepted (${error.message})`);
    }
    const channel = await within(this.channel, ms, `connection failed: no open channel "data" within ${ms} ms`);
    return new GrenlowTunnel(this.pc, this.own, channel, maxBufferedAmount);
  }

  close() {
    this.own.close();
    this.pc.close();
  }
}

// Sends the offer envelope over the relay and gives the first text that
// comes back within ms (what is left of timeoutMs).
function exchange(url, envelopeText, ms, timeoutMs, Socket) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      if (typeof Socket !== 'function') throw new Error('WebSocket is not available here (give WebSocket)');
      socket = new Socket(url);
    } catch (error) {
      reject(new Error(`relay refused: ${error.message}`));
      return;
    }
    socket.binaryType = 'arraybuffer';
    let timer = null;
    const finish = (error, text) => {
      if (timer === null) return;
      clearTimeout(timer);
      timer = null;
      socket.onopen = socket.onmessage = socket.onclose = null;
      // CONNECTING 0, OPEN 1: the constants of every WebSocket implementation.
      if (socket.readyState === 0 || socket.readyState === 1) socket.close(1000);
      if (error) reject(error);
      else resolve(text);
    };
    const late = () => finish(new Error(`no answer in time (none within timeoutMs, ${timeoutMs} ms)`));
    timer = setTimeout(late, Math.max(0, ms));
    socket.onopen = () => socket.send(envelopeText);
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') finish(null, event.data);
      else finish(refused('the relay sent a binary message'));
    };
    // An error event is always followed by this one.
    socket.onclose = (event) => {
      let reason = event.reason ? `, reason "${event.reason}"` : '';
      // 1006: no close frame; the browser tells no more, by design.
      if (event.code === 1006) reason = ' (the relay is unreachable, refused the handshake or broke the connection)';
      finish(new Error(`relay refused: the connection closed with code ${event.code}${reason}`));
    };
  });
}

function checkedTimeout(timeoutMs) {
  if (typeof timeoutMs !== 'number' || !(timeoutMs > 0)) throw new TypeError('timeoutMs must be a positive number');
  return timeoutMs;
}

function checkedBufferLimit(maxBufferedAmount) {
  if (maxBufferedAmount === undefined) return undefined;
  if (typeof maxBufferedAmount !== 'number' || !(maxBufferedAmount >= 0)) {
    throw new TypeError('maxBufferedAmount must be a number of bytes, 0 or more');
  }
  return maxBufferedAmount;
}

/**
 * Connects to the grenlow that listens behind the relay URL `url`, both ends
 * keyed with `psk`. Resolves to the tunnel; rejects with an Error whose
 * message starts with "relay refused", "envelope refused", "no answer in
 * time" or "connection failed". timeoutMs bounds the whole connection; a
 * peer connection that fails ends it at once. maxBufferedAmount (bytes,
 * optional): over it, send() drops and counts instead of queueing.
 * RTCPeerConnection and WebSocket: the implementations to use (the globals
 * when absent; Node.js needs them given).
 */
export async function connect({
  url,
  psk,
  iceServers = [],
  timeoutMs = DEFAULT_TIMEOUT_MS,
  toleranceSeconds = DEFAULT_TOLERANCE_SECONDS,
  maxBufferedAmount,
  RTCPeerConnection: PeerConnection = globalThis.RTCPeerConnection,
  WebSocket: Socket = globalThis.WebSocket,
} = {}) {
  if (typeof url !== 'string' && !(url instanceof URL)) throw new TypeError('url must be the relay URL');
  utf8(psk, 'psk');
  const bufferLimit = checkedBufferLimit(maxBufferedAmount);
  const deadline = Date.now() + checkedTimeout(timeoutMs);
  const left = () => deadline - Date.now();
  const peer = new OfferingPeer(iceServers, PeerConnection);
  try {
    const envelope = await sealEnvelope(psk, await peer.unlessFailed(peer.offer(left())));
    const reply = await peer.unlessFailed(exchange(url, envelope, left(), timeoutMs, Socket));
    const answerText = await openEnvelope(psk, reply, undefined, toleranceSeconds);
    return await peer.unlessFailed(peer.accept(answerText, left(), bufferLimit));
  } catch (error) {
    peer.close();
    throw error;
  }
}

/**
 * The console path: a complete offer to hand to grenlow by hand
 * (offerText), and accept(answerText) for the answer text that grenlow
 * prints. timeoutMs bounds ICE gathering, then the wait for the channel; a
 * peer connection that fails ends either at once. maxBufferedAmount and
 * RTCPeerConnection as for connect().
 */
export async function createOffer({
  iceServers = [],
  timeoutMs = DEFAULT_TIMEOUT_MS,
  maxBufferedAmount,
  RTCPeerConnection: PeerConnection = globalThis.RTCPeerConnection,
} = {}) {
  checkedTimeout(timeoutMs);
  const bufferLimit = checkedBufferLimit(maxBufferedAmount);
  const peer = new OfferingPeer(iceServers, PeerConnection);
  let offerText;
  try {
    offerText = await peer.unlessFailed(peer.offer(timeoutMs));
  } catch (error) {
    peer.close();
    throw error;
  }
  let accepted = false;
  return {
    offerText,
    async accept(answerText) {
      if (accepted) throw new Error('this offer has already been answered');
      accepted = true;
      try {
        return await peer.unlessFailed(peer.accept(answerText, timeoutMs, bufferLimit));
      } catch (error) {
        peer.close();
        throw error;
      }
    },
    close() {
      peer.close();
    },
  };
}
