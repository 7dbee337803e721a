// The grenlow browser demo's logic: the connection form, sending text,
// bytes and timed pings, matching what comes back to what was sent (the
// service behind grenlow is usually an echo) and drawing the round trips.
//
// The form is prefilled from the page's fragment, which never reaches a
// server: #url=<relay URL>&key=<PeerPSK>&ice=<JSON list of ICE servers>.

import { connect, MAX_DATAGRAM_SIZE } from '../grenlow-client.js';

const LOSS_AFTER_MS = 3000; // a datagram not back by then counts as lost
const CHART_POINTS = 120;
const LIST_LENGTH = 60;

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();

let tunnel = null;
let pingTimer = null;
let pingSequence = 0;
// What was sent and not yet seen again: content key -> send times, oldest first.
const pending = new Map();
const counts = { sent: 0, received: 0, lost: 0 };
const rtts = []; // the latest round trips in ms; null marks a loss

// ---- the form ---------------------------------------------------------------

function prefill() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  $('url').value = fragment.get('url') || `${scheme}//${location.host || '127.0.0.1:8765'}/demo`;
  $('key').value = fragment.get('key') || '';
  if (fragment.has('ice')) $('ice').value = fragment.get('ice');
}

function setState(state, error) {
  $('state').textContent = state;
  $('state').dataset.state = state;
  $('error').hidden = !error;
  $('error').textContent = error || '';
  const open = state === 'connected';
  const busy = state === 'connecting' || open;
  $('connect').disabled = busy;
  $('disconnect').disabled = !busy;
  for (const id of ['send-text', 'send-bytes', 'ping']) $(id).disabled = !open;
  if (!open) stopPing();
}

async function onConnect(event) {
  event.preventDefault();
  let iceServers;
  try {
    iceServers = JSON.parse($('ice').value || '[]');
    if (!Array.isArray(iceServers)) throw new Error('not a list');
  } catch (error) {
    setState('idle', `ICE servers: a JSON list is expected, like [{"urls":"stun:host:3478"}] (${error.message})`);
    return;
  }
  setState('connecting');
  try {
    const opened = await connect({ url: $('url').value.trim(), psk: $('key').value, iceServers, timeoutMs: 20000 });
    if ($('state').dataset.state !== 'connecting') {
      opened.close(); // disconnected while it was on its way
      return;
    }
    tunnel = opened;
    tunnel.onmessage = (message) => received(message.data);
    tunnel.addEventListener('statechange', () => tunnel && setState(tunnel.state));
    tunnel.onclose = () => {
      tunnel = null;
      if ($('state').dataset.state !== 'failed') setState('closed');
    };
    setState(tunnel.state);
  } catch (error) {
    setState(/^(relay|envelope) refused/.test(error.message) ? 'refused' : 'failed', error.message);
  }
}

function onDisconnect() {
  if (tunnel) tunnel.close();
  else setState('idle');
}

// ---- sending and receiving -------------------------------------------------

function keyOf(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function send(bytes) {
  if (!tunnel) return;
  try {
    // false: the send queue was full; the datagram is lost, as on UDP.
    if (!tunnel.send(bytes)) {
      counts.sent += 1;
      counts.lost += 1;
      showCounts();
      return;
    }
  } catch (error) {
    setState(tunnel ? tunnel.state : 'closed', error.message);
    return;
  }
  const key = keyOf(bytes);
  if (!pending.has(key)) pending.set(key, []);
  pending.get(key).push(performance.now());
  counts.sent += 1;
  showCounts();
}

function received(bytes) {
  const key = keyOf(bytes);
  const times = pending.get(key);
  let rtt = null;
  if (times) {
    rtt = performance.now() - times.shift();
    if (times.length === 0) pending.delete(key);
    rtts.push(rtt);
    if (rtts.length > CHART_POINTS) rtts.shift();
  }
  counts.received += 1;
  showCounts(rtt);
  listMessage(bytes, rtt);
  drawChart();
}

// Whatever has waited too long is lost; checked twice a second.
function sweep() {
  const now = performance.now();
  let changed = false;
  for (const [key, times] of pending) {
    while (times.length && now - times[0] > LOSS_AFTER_MS) {
      times.shift();
      counts.lost += 1;
      rtts.push(null);
      if (rtts.length > CHART_POINTS) rtts.shift();
      changed = true;
    }
    if (times.length === 0) pending.delete(key);
  }
  if (changed) {
    showCounts();
    drawChart();
  }
}

function startPing() {
  stopPing();
  const every = Math.min(5000, Math.max(50, Number($('interval').value) || 250));
  pingTimer = setInterval(() => {
    pingSequence += 1;
    send(encoder.encode(`ping ${pingSequence} ${Date.now()}`));
  }, every);
}

function stopPing() {
  if (pingTimer !== null) clearInterval(pingTimer);
  pingTimer = null;
  $('ping').checked = false;
}

// ---- what the page shows ---------------------------------------------------

function formatMs(ms) {
  return ms === null || ms === undefined ? '–' : `${ms.toFixed(ms < 10 ? 2 : 1)} ms`;
}

function median(values) {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function showCounts(rtt) {
  $('sent').textContent = counts.sent;
  $('received').textContent = counts.received;
  $('lost').textContent = counts.lost;
  if (rtt !== undefined && rtt !== null) $('last-rtt').textContent = formatMs(rtt);
  $('median-rtt').textContent = formatMs(median(rtts));
}

// Printable UTF-8 is shown as text, anything else as the first bytes in hex.
function preview(bytes) {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    if (!/[\u0000-\u0008\u000e-\u001f\u007f]/.test(text)) return JSON.stringify(text);
  } catch (error) {
    // not UTF-8: shown in hex below
  }
  const shown = keyOf(bytes.subarray(0, 24)).replace(/(..)/g, '$1 ').trim();
  return bytes.length > 24 ? `${shown} …` : shown;
}

function listMessage(bytes, rtt) {
  const item = document.createElement('li');
  item.dataset.size = bytes.length;
  if (rtt !== null) item.dataset.rtt = rtt.toFixed(2);
  const meta = document.createElement('span');
  meta.className = 'meta';
  meta.textContent = `${new Date().toLocaleTimeString()}  ${bytes.length} B  ${rtt === null ? 'unmatched' : formatMs(rtt)}  `;
  item.append(meta, preview(bytes));
  $('messages').prepend(item);
  while ($('messages').children.length > LIST_LENGTH) $('messages').lastElementChild.remove();
}

function drawChart() {
  const canvas = $('chart');
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  const pad = { left: 48, right: 8, top: 10, bottom: 18 };
  context.clearRect(0, 0, width, height);
  context.font = '11px system-ui, sans-serif';
  context.fillStyle = '#5b6472';
  const values = rtts.filter((v) => v !== null);
  const top = Math.max(1, ...values) * 1.15;
  // Three grid lines with their values.
  context.strokeStyle = '#e5e7eb';
  for (let i = 0; i <= 2; ++i) {
    const y = pad.top + ((height - pad.top - pad.bottom) * i) / 2;
    context.beginPath();
    context.moveTo(pad.left, y);
    context.lineTo(width - pad.right, y);
    context.stroke();
    context.fillText(formatMs((top * (2 - i)) / 2), 4, y + 4);
  }
  context.fillText(`the last ${CHART_POINTS} datagrams; red: lost`, pad.left, height - 4);
  const step = (width - pad.left - pad.right) / CHART_POINTS;
  const y = (ms) => height - pad.bottom - ((height - pad.top - pad.bottom) * ms) / top;
  rtts.forEach((ms, i) => {
    const x = pad.left + i * step;
    if (ms === null) {
      context.fillStyle = '#b91c1c';
      context.fillRect(x, pad.top, Math.max(1, step - 1), height - pad.top - pad.bottom);
    } else {
      context.fillStyle = '#2563eb';
      context.fillRect(x, y(ms), Math.max(1, step - 1), height - pad.bottom - y(ms));
    }
  });
}

// ---- wiring ----------------------------------------------------------------

prefill();
$('size').max = MAX_DATAGRAM_SIZE;
$('connect-form').addEventListener('submit', onConnect);
$('disconnect').addEventListener('click', onDisconnect);
$('text-form').addEventListener('submit', (event) => {
  event.preventDefault();
  send(encoder.encode($('text').value));
});
$('bytes-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const size = Math.min(MAX_DATAGRAM_SIZE, Math.max(0, Math.floor(Number($('size').value) || 0)));
  send(crypto.getRandomValues(new Uint8Array(size)));
});
$('ping').addEventListener('change', () => ($('ping').checked ? startPing() : stopPing()));
setInterval(sweep, 500);
setState('idle');
drawChart();
document.documentElement.dataset.ready = 'true';
