"""An aiortc offering peer for the tunnel tests, driven line by line.

Standard output: first the offer (one line, base64 of the JSON description),
then one JSON object per line for what happens:
  {"event": "channel", "label": ..., "protocol": ..., "ordered": ...,
   "maxRetransmits": ..., "maxPacketLifeTime": ..., "negotiated": ...}
  {"event": "message", "on": "theirs"|"own", "data": base64, "text": bool}
  {"event": "state", "state": ...}
Standard input: first the answer line, then commands, one JSON per line:
  {"send": base64, "text": bool, "on": "theirs"|"own"}
  {"close": true}
The channel grenlow opens is "theirs"; aiortc's own channel "data" exists
because an offer needs one, and grenlow forwards nothing from it. Plain
sockets only: asyncio would drop empty datagrams, and there are none here.
"""

import asyncio
import base64
import json
import os
import sys

from aiortc import RTCPeerConnection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "interop"))

from aiortc_peer import decode, encode  # noqa: E402


def emit(value):
    print(json.dumps(value), flush=True)


async def read_line():
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, sys.stdin.readline)


def report_messages(channel, name):
    def on_message(message):
        text = isinstance(message, str)
        data = message.encode() if text else message
        emit({"event": "message", "on": name, "data": base64.b64encode(data).decode(), "text": text})
    channel.on("message", on_message)


async def main():
    pc = RTCPeerConnection()
    channels = {}

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    @pc.on("datachannel")
    def on_channel(channel):
        channels["theirs"] = channel
        emit({"event": "channel", "label": channel.label, "protocol": channel.protocol,
              "ordered": channel.ordered, "maxRetransmits": channel.maxRetransmits,
              "maxPacketLifeTime": channel.maxPacketLifeTime, "negotiated": channel.negotiated})
        report_messages(channel, "theirs")

    own = pc.createDataChannel("data", ordered=False, maxRetransmits=0, protocol="raw")
    channels["own"] = own
    report_messages(own, "own")

    await pc.setLocalDescription(await pc.createOffer())
    print(encode(pc.localDescription), flush=True)
    await pc.setRemoteDescription(decode(await asyncio.wait_for(read_line(), 60)))

    while True:
        line = await read_line()
        if not line:
            break
        command = json.loads(line)
        if command.get("close"):
            break
        channel = channels.get(command.get("on", "theirs"))
        if channel is None or channel.readyState != "open":
            emit({"event": "error", "error": "channel not open"})
            continue
        data = base64.b64decode(command["send"])
        channel.send(data.decode() if command.get("text") else data)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(), 600))
