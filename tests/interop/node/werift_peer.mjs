// A werift peer (TypeScript WebRTC, run as its published JavaScript) for the
// interop tests, speaking the one-line description texts of peer_io.mjs.
//
// --role offer: opens "data" (unordered, maxRetransmits 0, protocol "raw"),
//   offers once ICE gathering is complete, reads the answer, waits for the
//   peer's channel "data" and sends the echo cases on it, expecting each back.
//   Last stdout line: {"remote_channels","echoed","unsendable","states"}.
// --role answer: answers the offer, opens its own "data" channel as well and
//   echoes every message on the channel it came from until standard input
//   closes or --lifetime passes. Last stdout line:
//   {"remote_channels","messages","states"}.
//
// werift splits a message into DATA chunks and makes none for an empty
// message, so nothing goes on the wire for it: the send reports that by
// watching the association's next TSN, and the case is listed as unsendable.
// DEBUG=werift* shows werift's own trace.

import { RTCPeerConnection } from "werift";
import {
  parseArgs, log, encodeDescription, decodeDescription, LineReader, withTimeout, deferred, sleep,
  Inbox, runEchoCases, finish, watchdog,
} from "./peer_io.mjs";

const CHANNEL = { ordered: false, maxRetransmits: 0, protocol: "raw" };

function channelInfo(channel) {
  return {
    label: channel.label,
    protocol: channel.protocol,
    ordered: channel.ordered,
    maxRetransmits: channel.maxRetransmits ?? null,
    maxPacketLifeTime: channel.maxPacketLifeTime ?? null,
    negotiated: channel.negotiated,
    id: channel.id ?? null,
  };
}

function newPeer(report) {
  // No STUN server and IPv4 only: the one candidate is the namespace's address.
  const pc = new RTCPeerConnection({ iceServers: [], iceUseIpv6: false });
  const gathered = deferred();
  pc.connectionStateChange.subscribe((state) => {
    report.states.push(state);
    log(`connection state ${state}`);
  });
  pc.iceGatheringStateChange.subscribe((state) => {
    if (state === "complete") gathered.resolve();
  });
  return { pc, gathered: gathered.promise };
}

async function localDescription(pc, gathered, timeout) {
  if (pc.iceGatheringState !== "complete") await withTimeout(gathered, timeout, "complete ICE gathering");
  const description = pc.localDescription;
  log(`local ${description.type}:\n${description.sdp}`);
  return encodeDescription(description.type, description.sdp);
}

async function offer(args, report, input) {
  const { pc, gathered } = newPeer(report);
  const remoteOpen = deferred();
  const inbox = new Inbox();
  let remote = null;
  pc.onDataChannel.subscribe((channel) => {
    report.remote_channels.push(channelInfo(channel));
    log(`remote channel ${JSON.stringify(channelInfo(channel))}`);
    if (channel.label === "data" && !remote) {
      remote = channel;
      channel.onMessage.subscribe((message) => inbox.push(message));
      remoteOpen.resolve();
    }
  });
  const own = pc.createDataChannel("data", CHANNEL);
  own.stateChanged.subscribe((state) => log(`own channel ${state}, id ${own.id}`));
  own.onMessage.subscribe((message) => log(`message on our own channel (${message.length} bytes)`));
  await pc.setLocalDescription(await pc.createOffer());
  process.stdout.write(await localDescription(pc, gathered, args.timeout) + "\n");

  const line = await withTimeout(input.nextLine(), args.timeout, "answer line");
  if (line === null) throw new Error("standard input ended before the answer");
  const answer = decodeDescription(line);
  log(`remote ${answer.type}:\n${answer.sdp}`);
  await pc.setRemoteDescription(answer);
  await withTimeout(remoteOpen.promise, args.timeout, "channel from the peer");
  report.local_channel_id = own.id ?? null;

  const association = pc.sctp.sctp;
  await runEchoCases(async (payload) => {
    const before = association.localTsn;
    remote.send(payload);
    await sleep(0.05);
    return association.localTsn !== before;
  }, inbox, report);
  await pc.close();
}

async function answer(args, report, input) {
  const { pc, gathered } = newPeer(report);
  const echoOn = (channel) => {
    channel.onMessage.subscribe((message) => {
      report.messages++;
      channel.send(message);
    });
  };
  pc.onDataChannel.subscribe((channel) => {
    report.remote_channels.push(channelInfo(channel));
    log(`remote channel ${JSON.stringify(channelInfo(channel))}`);
    echoOn(channel);
  });

  const line = await withTimeout(input.nextLine(), args.timeout, "offer line");
  if (line === null) throw new Error("standard input ended before the offer");
  const offered = decodeDescription(line);
  log(`remote ${offered.type}:\n${offered.sdp}`);
  await pc.setRemoteDescription(offered);
  const own = pc.createDataChannel("data", CHANNEL);
  own.stateChanged.subscribe((state) => log(`own channel ${state}, id ${own.id}`));
  echoOn(own);
  await pc.setLocalDescription(await pc.createAnswer());
  process.stdout.write(await localDescription(pc, gathered, args.timeout) + "\n");

  const stop = await withTimeout(input.nextLine(), args.lifetime, "end of input").catch(() => null);
  log(stop === null ? "stopping" : "stopping on an input line");
  await pc.close();
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  log(`werift on Node.js ${process.version}, role ${args.role}`);
  const report = args.role === "offer"
    ? { remote_channels: [], echoed: {}, unsendable: [], states: [] }
    : { remote_channels: [], messages: 0, states: [] };
  const input = new LineReader();
  watchdog(args.role === "offer" ? args.timeout * 3 : args.timeout + args.lifetime + 10, report);
  try {
    await (args.role === "offer" ? offer(args, report, input) : answer(args, report, input));
  } catch (error) {
    log(`error: ${error.stack || error.message}`);
    report.error = error.message;
    finish(report, 1);
    return;
  }
  finish(report, 0);
}

main();
