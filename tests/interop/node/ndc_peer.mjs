// A libdatachannel peer (node-datachannel's own API) for the interop tests,
// speaking the one-line description texts of peer_io.mjs.
//
// --role offer: opens "data" (unordered, maxRetransmits 0, protocol "raw"),
//   offers once ICE gathering is complete, reads the answer, waits for the
//   peer's channel "data" and sends the echo cases on it, expecting each back.
//   Last stdout line: {"remote_channels","echoed","unsendable","unexposed","states"}.
// --role answer: answers the offer, opens its own "data" channel as well and
//   echoes every message on the channel it came from until standard input
//   closes or --lifetime passes. Last stdout line:
//   {"remote_channels","messages","unexposed","states"}.
//
// node-datachannel tells a channel's label, protocol and stream id, not its
// reliability nor how it was negotiated: "unexposed" names the properties
// that stay unknown.
// NDC_LOG=Verbose|Debug|Info|Warning sets libdatachannel's log level.

import { PeerConnection, initLogger, cleanup, getLibraryVersion } from "node-datachannel";
import {
  parseArgs, log, encodeDescription, decodeDescription, LineReader, withTimeout, deferred,
  Inbox, runEchoCases, finish, watchdog,
} from "./peer_io.mjs";

const CHANNEL = { unordered: true, maxRetransmits: 0, protocol: "raw" };
const UNEXPOSED = ["ordered", "maxRetransmits", "maxPacketLifeTime", "negotiated"];

function channelInfo(channel) {
  return { label: channel.getLabel(), protocol: channel.getProtocol(), id: channel.getId() };
}

function toBuffer(message) {
  return typeof message === "string" ? message : Buffer.from(message);
}

function newPeer(name, report) {
  const pc = new PeerConnection(name, { iceServers: [], disableAutoNegotiation: true });
  const gathered = deferred();
  pc.onStateChange((state) => {
    report.states.push(state);
    log(`connection state ${state}`);
  });
  pc.onGatheringStateChange((state) => {
    if (state === "complete") gathered.resolve();
  });
  return { pc, gathered: gathered.promise };
}

async function localDescription(pc, gathered, timeout) {
  await withTimeout(gathered, timeout, "complete ICE gathering");
  const description = pc.localDescription();
  log(`local ${description.type}:\n${description.sdp}`);
  return encodeDescription(description.type, description.sdp);
}

async function offer(args, report, input) {
  const { pc, gathered } = newPeer("offer", report);
  const remoteOpen = deferred();
  const inbox = new Inbox();
  let remote = null;
  pc.onDataChannel((channel) => {
    report.remote_channels.push(channelInfo(channel));
    log(`remote channel ${JSON.stringify(channelInfo(channel))}`);
    if (channel.getLabel() === "data" && !remote) {
      remote = channel;
      channel.onMessage((message) => inbox.push(toBuffer(message)));
      remoteOpen.resolve();
    }
  });
  const own = pc.createDataChannel("data", CHANNEL);
  own.onOpen(() => log(`own channel open, id ${own.getId()}`));
  own.onMessage((message) => log(`message on our own channel (${toBuffer(message).length} bytes)`));
  pc.setLocalDescription("offer");
  process.stdout.write(await localDescription(pc, gathered, args.timeout) + "\n");

  const line = await withTimeout(input.nextLine(), args.timeout, "answer line");
  if (line === null) throw new Error("standard input ended before the answer");
  const answer = decodeDescription(line);
  log(`remote ${answer.type}:\n${answer.sdp}`);
  pc.setRemoteDescription(answer.sdp, answer.type);
  await withTimeout(remoteOpen.promise, args.timeout, "channel from the peer");
  report.local_channel_id = own.getId();

  // libdatachannel sends an empty message as the empty-binary PPID with one
  // padding byte, so every case goes on the wire.
  await runEchoCases((payload) => { remote.sendMessageBinary(payload); return true; }, inbox, report);
  pc.close();
}

async function answer(args, report, input) {
  const { pc, gathered } = newPeer("answer", report);
  const echoOn = (channel) => {
    channel.onMessage((message) => {
      report.messages++;
      if (typeof message === "string") channel.sendMessage(message);
      else channel.sendMessageBinary(Buffer.from(message));
    });
  };
  pc.onDataChannel((channel) => {
    report.remote_channels.push(channelInfo(channel));
    log(`remote channel ${JSON.stringify(channelInfo(channel))}`);
    echoOn(channel);
  });

  const line = await withTimeout(input.nextLine(), args.timeout, "offer line");
  if (line === null) throw new Error("standard input ended before the offer");
  const offered = decodeDescription(line);
  log(`remote ${offered.type}:\n${offered.sdp}`);
  pc.setRemoteDescription(offered.sdp, offered.type);
  const own = pc.createDataChannel("data", CHANNEL);
  own.onOpen(() => log(`own channel open, id ${own.getId()}`));
  echoOn(own);
  pc.setLocalDescription("answer");
  process.stdout.write(await localDescription(pc, gathered, args.timeout) + "\n");

  const stop = await withTimeout(input.nextLine(), args.lifetime, "end of input").catch(() => null);
  log(stop === null ? "stopping" : "stopping on an input line");
  pc.close();
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  initLogger(process.env.NDC_LOG || "Warning", (level, message) => log(`[libdatachannel ${level}] ${message}`));
  log(`libdatachannel ${getLibraryVersion()} on Node.js ${process.version}, role ${args.role}`);
  const report = args.role === "offer"
    ? { remote_channels: [], echoed: {}, unsendable: [], unexposed: UNEXPOSED, states: [] }
    : { remote_channels: [], messages: 0, unexposed: UNEXPOSED, states: [] };
  const input = new LineReader();
  watchdog(args.role === "offer" ? args.timeout * 3 : args.timeout + args.lifetime + 10, report);
  try {
    await (args.role === "offer" ? offer(args, report, input) : answer(args, report, input));
  } catch (error) {
    log(`error: ${error.message}`);
    report.error = error.message;
    cleanup();
    finish(report, 1);
    return;
  }
  cleanup();
  finish(report, 0);
}

main();
