// The client's signaling envelope against grenlow's own: the vectors in
// tests/fixtures/envelope_vectors.json were sealed and judged by grenlow's
// C++ code, and the client must write the same texts and come to the same
// verdicts. Then opening on its own: wrong MACs, time stamps outside the
// tolerance, texts that are no envelope, and a round trip on the clock.
//
//   node --test clients/web/test/envelope.test.mjs      (Node.js 18 or later)

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { openEnvelope, sealEnvelope } from '../grenlow-client.js';

// Node.js 18 has WebCrypto only as crypto.webcrypto; browsers and later
// Node.js versions have it as globalThis.crypto.
if (!globalThis.crypto || !globalThis.crypto.subtle) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}

const vectors = JSON.parse(
  readFileSync(new URL('../../../tests/fixtures/envelope_vectors.json', import.meta.url), 'utf8'),
);

// How the client words each refusal that grenlow makes at the same check.
const REFUSALS = {
  read: /^envelope refused: not an envelope: /,
  verify: /^envelope refused: (MAC |MessageWithTime: )/,
  time: /^envelope refused: (Timestamp is not a signed 64-bit decimal integer|time stamp too old or too new)/,
};

const NOW = 1700000000000000n;
const OFFER_TEXT = 'eyJ0eXBlIjoib2ZmZXIiLCJzZHAiOiJ2PTBcclxuIn0=';

async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the envelope was accepted');
}

test('the fixture holds vectors of every kind', () => {
  assert.ok(vectors.sealing.length >= 5);
  const outcomes = new Set(vectors.opening.map((vector) => vector.outcome));
  assert.deepEqual([...outcomes].sort(), ['accepted', 'read', 'time', 'verify']);
});

test('seals each vector to the exact text and MAC grenlow writes', async (t) => {
  for (const vector of vectors.sealing) {
    await t.test(vector.name, async () => {
      const envelope = await sealEnvelope(vector.psk, vector.message, BigInt(vector.timestamp));
      assert.equal(envelope, vector.envelope);
      const { MessageWithTime, MAC } = JSON.parse(envelope);
      assert.equal(MessageWithTime, vector.messageWithTime);
      assert.equal(MAC, vector.mac);
    });
  }
});

test('opens each sealed vector at its own time stamp', async (t) => {
  for (const vector of vectors.sealing) {
    await t.test(vector.name, async () => {
      assert.equal(await openEnvelope(vector.psk, vector.envelope, BigInt(vector.timestamp)), vector.message);
    });
  }
});

test('accepts and refuses what grenlow accepts and refuses, at the same check', async (t) => {
  for (const vector of vectors.opening) {
    await t.test(`${vector.name} (${vector.outcome})`, async () => {
      const opened = openEnvelope(vector.psk, vector.envelope, BigInt(vector.now), vector.toleranceSeconds ?? 30);
      if (vector.outcome === 'accepted') {
        assert.equal(await opened, vector.message);
      } else {
        assert.match((await refusal(opened)).message, REFUSALS[vector.outcome]);
      }
    });
  }
});

test('refuses a wrong MAC', async (t) => {
  const envelope = await sealEnvelope('secret', OFFER_TEXT, NOW);
  const { MessageWithTime, MAC } = JSON.parse(envelope);
  const withMac = (mac) => JSON.stringify({ MessageWithTime, MAC: mac });
  const flipped = (MAC[0] === '0' ? '1' : '0') + MAC.slice(1);
  const cases = [
    ['another key', 'Secret', envelope, /MAC mismatch/],
    ['the empty key', '', envelope, /MAC mismatch/],
    ['one digit changed', 'secret', withMac(flipped), /MAC mismatch/],
    ['the last byte dropped', 'secret', withMac(MAC.slice(0, 62)), /MAC mismatch/],
    ['a byte added', 'secret', withMac(`${MAC}00`), /MAC mismatch/],
    ['an odd number of digits', 'secret', withMac(MAC.slice(0, 63)), /MAC is not hexadecimal/],
    ['a non-hex digit', 'secret', withMac(`g${MAC.slice(1)}`), /MAC is not hexadecimal/],
    ['the text changed after sealing', 'secret',
      JSON.stringify({ MessageWithTime: MessageWithTime.replace(OFFER_TEXT, `${OFFER_TEXT}x`), MAC }), /MAC mismatch/],
  ];
  for (const [name, psk, text, reason] of cases) {
    await t.test(name, async () => {
      const error = await refusal(openEnvelope(psk, text, NOW));
      assert.match(error.message, /^envelope refused: /);
      assert.match(error.message, reason);
    });
  }
});

test('refuses a time stamp outside the tolerance, accepts one inside', async (t) => {
  const cases = [
    // [offset of the time stamp from the clock in microseconds, tolerance in seconds, accepted]
    [0n, 30, true],
    [-29_999_999n, 30, true],
    [29_999_999n, 30, true],
    [-30_000_000n, 30, false],
    [30_000_000n, 30, false],
    [-3_600_000_000n, 30, false],
    [0n, 0, false],
    [-999_999n, 1, true],
    [1_000_000n, 1, false],
    [-299_000_000n, 300, true],
  ];
  for (const [offset, tolerance, accepted] of cases) {
    await t.test(`${offset} us off, tolerance ${tolerance} s`, async () => {
      const envelope = await sealEnvelope('k', 'payload', NOW + offset);
      const opened = openEnvelope('k', envelope, NOW, tolerance);
      if (accepted) assert.equal(await opened, 'payload');
      else assert.match((await refusal(opened)).message, /^envelope refused: time stamp too old or too new/);
    });
  }
});

test('refuses malformed JSON and texts that are no envelope', async (t) => {
  const good = await sealEnvelope('k', 'payload', NOW);
  const { MessageWithTime, MAC } = JSON.parse(good);
  const cases = [
    ['empty', ''],
    ['not JSON', 'hello'],
    ['cut short', good.slice(0, -1)],
    ['trailing comma', `${good.slice(0, -1)},}`],
    ['trailing text', `${good} x`],
    ['null', 'null'],
    ['a number', '42'],
    ['a string', JSON.stringify(good)],
    ['an empty object', '{}'],
    ['an array of one', JSON.stringify([MessageWithTime])],
    ['MAC missing', JSON.stringify({ MessageWithTime })],
    ['MAC twice', `{"MessageWithTime":${JSON.stringify(MessageWithTime)},"MAC":"${MAC}","MAC":"${MAC}"}`],
    ['MessageWithTime as an object', `{"MessageWithTime":${MessageWithTime},"MAC":"${MAC}"}`],
    ['MAC as a number', `{"MessageWithTime":${JSON.stringify(MessageWithTime)},"MAC":1}`],
  ];
  for (const [name, text] of cases) {
    await t.test(name, async () => {
      assert.match((await refusal(openEnvelope('k', text, NOW))).message, REFUSALS.read);
    });
  }
});

test('round trip on the present clock', async () => {
  for (const message of [OFFER_TEXT, '', 'grüße \u2603 \u{1f600}', 'quote " backslash \\ nul \u0000']) {
    const envelope = await sealEnvelope('pre-shared key', message);
    const stamp = JSON.parse(JSON.parse(envelope).MessageWithTime).Timestamp;
    assert.match(stamp, /^[1-9][0-9]{15}$/);
    assert.equal(await openEnvelope('pre-shared key', envelope), message);
  }
});

test('refuses what has no envelope form', async () => {
  await assert.rejects(sealEnvelope('k', 'lone \ud800'), TypeError);
  await assert.rejects(sealEnvelope('k\udc00', 'm'), TypeError);
  await assert.rejects(sealEnvelope(undefined, 'm'), TypeError);
  await assert.rejects(sealEnvelope('k', 'm', -1), RangeError);
  await assert.rejects(sealEnvelope('k', 'm', 1.5), RangeError);
  await assert.rejects(openEnvelope('k', '{}', NOW, 9_223_372_036_855), RangeError);
});
