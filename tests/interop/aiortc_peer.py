"""An aiortc peer for the interop tests, speaking the one-line base64 JSON
description texts on standard input and output.

--role offer: opens "data" (unordered, maxRetransmits 0, protocol "raw"),
  offers, reads the answer, waits for the peer's channel "data", then sends
  binary, text and empty messages on its own channel and expects each back
  unchanged (the peer echoes). Prints a JSON report as its last line.
--role answer: answers the offer read from standard input, opens its own
  "data" channel as well, and echoes every message on the channel it came
  from until standard input closes or --lifetime passes. Prints a JSON
  report of the channels it saw.
"""

import argparse
import asyncio
import base64
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


def encode(description):
    text = json.dumps({"type": description.type, "sdp": description.sdp}, separators=(",", ":"))
    return base64.b64encode(text.encode()).decode()


def decode(line):
    value = json.loads(base64.b64decode(line.strip(), validate=True))
    return RTCSessionDescription(sdp=value["sdp"], type=value["type"])


def channel_info(channel):
    return {
        "label": channel.label,
        "protocol": channel.protocol,
        "ordered": channel.ordered,
        "maxRetransmits": channel.maxRetransmits,
        "maxPacketLifeTime": channel.maxPacketLifeTime,
        "negotiated": channel.negotiated,
        "id": channel.id,
    }


async def read_line(timeout):
    loop = asyncio.get_running_loop()
    return await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), timeout)


async def offer(timeout):
    pc = RTCPeerConnection()
    report = {"remote_channels": [], "echoed": {}, "states": []}
    remote_open = asyncio.Event()
    received = asyncio.Queue()

    @pc.on("connectionstatechange")
    def on_state():
        report["states"].append(pc.connectionState)

    @pc.on("datachannel")
    def on_channel(channel):
        report["remote_channels"].append(channel_info(channel))
        remote_open.set()

    channel = pc.createDataChannel("data", ordered=False, maxRetransmits=0, protocol="raw")
    opened = asyncio.Event()
    channel.on("open", opened.set)
    channel.on("message", lambda message: received.put_nowait(message))

    await pc.setLocalDescription(await pc.createOffer())
    print(encode(pc.localDescription), flush=True)
    await pc.setRemoteDescription(decode(await read_line(timeout)))
    await asyncio.wait_for(opened.wait(), timeout)
    await asyncio.wait_for(remote_open.wait(), timeout)
    report["local_channel_id"] = channel.id

    cases = {"binary": b"\x00\x01\x02\xff", "text": "hello \u00e9", "empty_binary": b"", "empty_text": "",
             "large_binary": bytes(range(256)) * 200}
    for name, message in cases.items():
        ok = False
        for _ in range(3):  # no retransmissions: allow a lost message
            channel.send(message)
            try:
                back = await asyncio.wait_for(received.get(), 3)
            except asyncio.TimeoutError:
                continue
            ok = back == message and type(back) is type(message)
            break
        report["echoed"][name] = ok
    await pc.close()
    print(json.dumps(report), flush=True)


async def answer(timeout, lifetime):
    pc = RTCPeerConnection()
    report = {"remote_channels": [], "messages": 0, "states": []}

    @pc.on("connectionstatechange")
    def on_state():
        report["states"].append(pc.connectionState)

    def echo_on(channel):
        channel.on("message", lambda message: (channel.send(message), report.__setitem__(
            "messages", report["messages"] + 1)))

    @pc.on("datachannel")
    def on_channel(channel):
        report["remote_channels"].append(channel_info(channel))
        echo_on(channel)

    await pc.setRemoteDescription(decode(await read_line(timeout)))
    own = pc.createDataChannel("data", ordered=False, maxRetransmits=0, protocol="raw")
    echo_on(own)
    await pc.setLocalDescription(await pc.createAnswer())
    print(encode(pc.localDescription), flush=True)
    try:
        await read_line(lifetime)  # the harness closes stdin to stop us
    except asyncio.TimeoutError:
        pass
    await pc.close()
    print(json.dumps(report), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    if args.role == "offer":
        asyncio.run(asyncio.wait_for(offer(args.timeout), args.timeout * 3))
    else:
        asyncio.run(answer(args.timeout, args.lifetime))


if __name__ == "__main__":
    main()
