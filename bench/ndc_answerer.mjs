// ndc_answerer: the benchmark's tunnel answerer on libdatachannel
// (node-datachannel), built the way grenlow works so that the two can be
// compared on the same path. It reads a non-trickle offer (one line, base64
// of {"type","sdp"}) from standard input, answers on standard output once ICE
// gathering is complete, opens its own channel "data" (unordered,
// maxRetransmits 0, protocol "raw"), connects a UDP socket to --target and
// forwards each datagram as one binary message on that channel and each
// message from the peer (on any channel) as one datagram.
//
// Under overload a datagram is dropped when more than --buffered bytes wait
// in the channel's send buffer, so queued data stays bounded as in grenlow.
// It runs until standard input closes or --lifetime passes.
//
// node-datachannel comes from the interop tests' npm install
// (tests/interop/node, `npm ci`).

import { createRequire } from "node:module";
import { createSocket } from "node:dgram";
import { createInterface } from "node:readline";

const require = createRequire(new URL("../tests/interop/node/package.json", import.meta.url));
const { PeerConnection, initLogger, cleanup, getLibraryVersion } = require("node-datachannel");

function log(text) {
  process.stderr.write(`${new Date().toISOString()} ${text}\n`);
}

function fatal(text) {
  log(text);
  process.exit(1);
}

function parseArgs(argv) {
  const args = { target: null, timeout: 30, lifetime: 3600, buffered: 1 << 20 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in args) || i + 1 >= argv.length) fatal(`unknown or incomplete argument ${argv[i]}`);
    args[key] = key === "target" ? argv[i + 1] : Number(argv[i + 1]);
  }
  const match = /^([\d.]+):(\d+)$/.exec(args.target ?? "");
  if (!match) fatal("--target HOST:PORT is required");
  return { ...args, host: match[1], port: Number(match[2]) };
}

const args = parseArgs(process.argv.slice(2));
initLogger("Warning", (level, message) => log(`[libdatachannel ${level}] ${message}`));
log(`libdatachannel ${getLibraryVersion()} on Node.js ${process.version}`);
setTimeout(() => fatal("still running at the end of the lifetime"), (args.lifetime + 2 * args.timeout) * 1000).unref();

const udp = createSocket({ type: "udp4", recvBufferSize: 4 << 20, sendBufferSize: 4 << 20 });
const pc = new PeerConnection("answer", { iceServers: [], disableAutoNegotiation: true });
pc.onStateChange((state) => log(`connection state ${state}`));
const toService = (message) => udp.send(Buffer.isBuffer(message) ? message : Buffer.from(message));
pc.onDataChannel((channel) => {
  log(`peer's channel "${channel.getLabel()}"`);
  channel.onMessage(toService);
});

const lines = createInterface({ input: process.stdin });
const offerTimer = setTimeout(() => fatal(`no offer within ${args.timeout} s`), args.timeout * 1000);
let offered = false;
lines.on("line", (line) => {
  if (offered) return;
  offered = true;
  clearTimeout(offerTimer);
  const offer = JSON.parse(Buffer.from(line.trim(), "base64").toString("utf8"));
  pc.setRemoteDescription(offer.sdp, offer.type);
  const own = pc.createDataChannel("data", { unordered: true, maxRetransmits: 0, protocol: "raw" });
  own.onMessage(toService);
  own.onOpen(() => {
    log("own channel open");
    udp.on("message", (datagram) => {
      if (own.bufferedAmount() <= args.buffered) own.sendMessageBinary(datagram);
    });
  });
  let answered = false;
  pc.onGatheringStateChange((state) => {
    if (state !== "complete" || answered) return;
    answered = true;
    const answer = pc.localDescription();
    process.stdout.write(Buffer.from(JSON.stringify({ type: answer.type, sdp: answer.sdp })).toString("base64") + "\n");
  });
  pc.setLocalDescription("answer");
});

function stop() {
  pc.close();
  udp.close();
  cleanup();
  process.exit(0);
}
lines.on("close", stop);
setTimeout(stop, args.lifetime * 1000).unref();
udp.connect(args.port, args.host, () => log(`UDP connected to ${args.host}:${args.port}`));
