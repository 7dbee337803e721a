#!/usr/bin/python3
"""A WebSocket signaling endpoint for grenlow, on loopback, plain (ws) or TLS (wss).

It plays the relay between grenlow and its remote peer. The first connection
receives the offer sealed in the PSK envelope (envelope_reference.py, beside
this file); every later connection is expected to send the answer envelope,
which is checked with the same PSK and printed. What each connection did
(handshake headers, every frame it sent, how it ended) is recorded.

By hand:

    # an offer text (base64 of the offer's JSON) from the remote peer
    ./ws_relay.py --psk 'shared key' --offer-file offer.txt --port 8765
    #   -> listening on ws://127.0.0.1:8765/
    # grenlow's configuration then has
    #   Publish = true, PublishType = "ws", PublishEndpoint = "ws://127.0.0.1:8765/",
    #   PublishAuthUser = "...", PeerAuthType = "PSK", PeerPSK = "shared key"
    # and the answer text that grenlow publishes is printed on standard output.

    # the same over TLS, with a throw-away CA made at start-up:
    ./ws_relay.py --psk k --offer-file offer.txt --tls-dir /tmp/relay-tls
    SSL_CERT_FILE=/tmp/relay-tls/ca.pem grenlow config.toml

With --json every event is one JSON object per line on standard output (the
form the tests read). --first makes the endpoint misbehave on the first
connection, to see how the tool copes. Only the standard library and
python3-websockets (Debian) are used.
"""

import argparse
import asyncio
import base64
import binascii
import http
import json
import os
import ssl
import subprocess
import sys
import time

import websockets
import websockets.legacy.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envelope_reference as envelope  # noqa: E402

FIRST_MODES = (
    "envelope",      # the offer, sealed with --envelope-psk (default --psk)
    "tampered",      # the sealed offer with one byte of MessageWithTime changed afterwards
    "raw",           # --raw-text sent as it is, as one text message
    "ping",          # a ping frame first
    "pong",          # an unsolicited pong frame first
    "binary",        # the sealed offer as a binary message
    "close-frame",   # a WebSocket close frame first
    "tcp-close",     # the TCP connection closed (FIN) without any frame
    "silence",       # nothing at all; wait for the tool to give up
    "invalid-utf8",  # a text frame whose payload is not UTF-8
    "masked-frame",  # a text frame masked, as only a client may send it
    "reserved-bit",  # a text frame with RSV1 set, though no extension was agreed
    "expect-answer", # nothing sent: the first connection is taken as a publishing one
)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def seal(message, psk, offset_us=0):
    """The envelope as the family writes it, stamped now plus offset_us."""
    return envelope.seal(psk, message, envelope.now_micros() + offset_us)


def tamper(text):
    """Changes the last character of the Message after the MAC was made."""
    outer = json.loads(text)
    timed = json.loads(outer["MessageWithTime"])
    msg = timed["Message"]
    timed["Message"] = msg[:-1] + ("B" if msg[-1:] != "B" else "C")
    outer["MessageWithTime"] = compact(timed)
    return compact(outer)


def check_answer(text, psk, tolerance_s):
    """Opens an answer envelope with the PSK; gives a dict describing it."""
    report = {"valid": False}
    try:
        timestamp, message = envelope.open_envelope(text, psk, tolerance_s=tolerance_s)
    except (ValueError, KeyError, TypeError) as error:
        report["error"] = str(error)
        return report
    report.update(valid=True, timestamp=int(timestamp), message=message,
                  age_us=envelope.now_micros() - int(timestamp),
                  # Byte for byte what the family's writer makes of the same
                  # Timestamp and Message: compact, keys in order, lower-case MAC.
                  exact_form=text == envelope.seal(psk, message, timestamp))
    try:
        report["description"] = json.loads(base64.b64decode(message, validate=True))
    except (ValueError, binascii.Error) as error:
        report["description_error"] = str(error)
    return report


class RecordingProtocol(websockets.legacy.server.WebSocketServerProtocol):
    """Keeps every frame the client sends, control frames included."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.frames = []

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        # The protocol refuses unmasked client frames, so every frame kept
        # here arrived masked (RFC 6455 5.1).
        self.frames.append({"opcode": frame.opcode.name, "fin": frame.fin,
                            "length": len(frame.data)})
        return frame


def make_tls_files(directory, names):
    """A throw-away CA and a server certificate for the given names, made with the openssl CLI."""
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    alt = ",".join(("IP:" if all(c in "0123456789.:abcdefABCDEF" for c in n) and any(c in ".:" for c in n)
                    else "DNS:") + n for n in names)
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt + "\n")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, timeout=60,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=grenlow test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Relay:
    def __init__(self, args, emit):
        self.args = args
        self.emit = emit
        self.count = 0
        self.ended = 0
        self.done = asyncio.Event()

    def offer_envelope(self):
        a = self.args
        key = a.envelope_psk if a.envelope_psk is not None else a.psk
        return seal(a.offer, key, int(a.time_offset * 1_000_000))

    async def first_connection(self, ws, index):
        mode = self.args.first
        if mode == "expect-answer":
            await self.later_connection(ws, index)
            return
        if self.args.delay:
            await asyncio.sleep(self.args.delay)
        if mode == "envelope":
            await ws.send(self.offer_envelope())
        elif mode == "tampered":
            await ws.send(tamper(self.offer_envelope()))
        elif mode == "raw":
            await ws.send(self.args.raw_text)
        elif mode == "binary":
            await ws.send(self.offer_envelope().encode())
        elif mode == "ping":
            await ws.ping(b"hello")
        elif mode == "pong":
            await ws.pong(b"hello")
        elif mode == "close-frame":
            # Starts the closing handshake and does not wait for the reply.
            await ws.write_close_frame(websockets.frames.Close(1000, "bye"))
        elif mode == "tcp-close":
            ws.transport.close()
        elif mode == "invalid-utf8":
            ws.transport.write(b"\x81\x02\xc3\x28")  # FIN, text, 2 bytes: not UTF-8
        elif mode == "masked-frame":
            key = b"\x37\xfa\x21\x3d"
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(b"hello"))
            ws.transport.write(b"\x81\x85" + key + payload)  # FIN, text, MASK, 5 bytes
        elif mode == "reserved-bit":
            ws.transport.write(b"\xc1\x05hello")  # FIN, RSV1, text, 5 bytes
        elif mode == "silence":
            pass
        self.emit({"event": "sent", "index": index, "first": mode})
        await self.drain(ws, index)

    async def idle_close(self, ws, index):
        """What a relay does to an intake that waited past its idle time-out."""
        if self.args.delay:
            await asyncio.sleep(self.args.delay)
        await ws.close(1001, "idle time-out")
        self.emit({"event": "sent", "index": index, "first": "idle-close"})

    async def later_connection(self, ws, index):
        try:
            text = await asyncio.wait_for(ws.recv(), self.args.wait)
        except asyncio.TimeoutError:
            self.emit({"event": "answer", "index": index, "valid": False, "error": "nothing received"})
            await self.drain(ws, index)
            return
        except websockets.ConnectionClosed:
            self.emit({"event": "answer", "index": index, "valid": False, "error": "closed before a message"})
            return
        if isinstance(text, bytes):
            self.emit({"event": "answer", "index": index, "valid": False, "error": "binary message"})
        else:
            report = check_answer(text, self.args.psk, self.args.tolerance)
            report.update({"event": "answer", "index": index})
            self.emit(report)
            if report["valid"] and not self.args.json:
                print("Answer text:\n" + report["message"], flush=True)
        await self.drain(ws, index)

    async def drain(self, ws, index):
        """Waits for the tool to end the connection, keeping what it sends meanwhile."""
        try:
            await asyncio.wait_for(ws.wait_closed(), self.args.wait)
        except asyncio.TimeoutError:
            self.emit({"event": "gave-up", "index": index})
            ws.transport.abort()

    async def handler(self, ws, path):
        index = self.count
        self.count += 1
        self.emit({"event": "connection", "index": index, "path": path,
                   "headers": [list(kv) for kv in ws.request_headers.raw_items()]})
        started = time.monotonic()
        try:
            if index < self.args.idle_closes:
                await self.idle_close(ws, index)
            elif index == self.args.idle_closes:
                await self.first_connection(ws, index)
            else:
                await self.later_connection(ws, index)
        finally:
            self.emit({"event": "closed", "index": index, "code": ws.close_code,
                       "close_frame_received": ws.close_rcvd is not None,
                       "close_frame_sent": ws.close_sent is not None,
                       "seconds": round(time.monotonic() - started, 3),
                       "frames": ws.frames})
            self.ended += 1
            if self.args.connections and self.ended >= self.args.connections:
                self.done.set()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="listen address (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="listen port (default: any free port)")
    p.add_argument("--psk", required=True, help="PeerPSK of the envelope")
    offer = p.add_mutually_exclusive_group()
    offer.add_argument("--offer", help="the offer text (base64 of the offer's JSON)")
    offer.add_argument("--offer-file", help="file with the offer text; - for standard input")
    p.add_argument("--first", choices=FIRST_MODES, default="envelope",
                   help="what the first connection receives (default: the sealed offer)")
    p.add_argument("--raw-text", default="", help="text sent with --first raw")
    p.add_argument("--delay", type=float, default=0.0,
                   help="seconds of silence on the first connection before its message")
    p.add_argument("--idle-closes", type=int, default=0,
                   help="close this many connections first with 1001 (after --delay), as a relay closes an idle "
                        "intake; the next one gets --first")
    p.add_argument("--envelope-psk", help="seal the offer with this key instead of --psk")
    p.add_argument("--time-offset", type=float, default=0.0,
                   help="seconds added to the offer's Timestamp (negative: in the past)")
    p.add_argument("--tolerance", type=float, default=30.0,
                   help="accepted clock difference for answers, seconds (default 30)")
    p.add_argument("--tls-dir", help="serve wss with a CA and certificate made in this directory")
    p.add_argument("--tls-names", default="localhost,127.0.0.1,::1",
                   help="names in the generated certificate (default localhost,127.0.0.1,::1)")
    p.add_argument("--tls-cert", help="serve wss with this certificate chain (PEM)")
    p.add_argument("--tls-key", help="the key of --tls-cert")
    p.add_argument("--status", type=int, default=0,
                   help="refuse every handshake with this HTTP status instead of upgrading")
    p.add_argument("--connections", type=int, default=0,
                   help="exit once this many connections have ended (default: run until stopped)")
    p.add_argument("--wait", type=float, default=30.0,
                   help="longest wait for the tool on one connection, seconds (default 30)")
    p.add_argument("--lifetime", type=float, default=0.0, help="exit after this many seconds (default: no limit)")
    p.add_argument("--json", action="store_true", help="events as JSON lines on standard output")
    args = p.parse_args(argv)
    if args.offer_file:
        with (sys.stdin if args.offer_file == "-" else open(args.offer_file, encoding="utf-8")) as f:
            args.offer = "".join(f.read().split())
    if args.offer is None:
        args.offer = ""
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


async def main(argv):
    args = parse_args(argv)

    def emit(event):
        if args.json:
            print(json.dumps(event), flush=True)
        elif event["event"] in ("listening", "connection", "closed", "answer", "gave-up"):
            shown = {k: v for k, v in event.items() if k not in ("headers", "description", "message")}
            print(" ".join(f"{k}={v}" for k, v in shown.items()), file=sys.stderr, flush=True)

    context = None
    ca = None
    if args.tls_dir:
        ca, cert, key = make_tls_files(args.tls_dir, args.tls_names.split(","))
    elif args.tls_cert:
        cert, key = args.tls_cert, args.tls_key
    if args.tls_dir or args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        def record_server_name(_socket, name, _context):
            emit({"event": "tls", "server_name": name})
        context.sni_callback = record_server_name

    relay = Relay(args, emit)

    async def refuse(path, headers):
        if args.status:
            emit({"event": "refused", "path": path, "status": args.status,
                  "headers": [list(kv) for kv in headers.raw_items()]})
            return http.HTTPStatus(args.status), [], b"refused\n"
        return None

    server = await websockets.serve(
        relay.handler, args.host, args.port, ssl=context, create_protocol=RecordingProtocol,
        process_request=refuse, ping_interval=None, close_timeout=1, compression=None)
    port = server.sockets[0].getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    url = f"{'wss' if context else 'ws'}://{host}:{port}/"
    emit({"event": "listening", "url": url, "port": port, "ca": ca})
    if not args.json:
        print(f"listening on {url}" + (f" (SSL_CERT_FILE={ca})" if ca else ""), flush=True)

    waits = [asyncio.ensure_future(relay.done.wait())]
    if args.lifetime:
        waits.append(asyncio.ensure_future(asyncio.sleep(args.lifetime)))
    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
    for w in waits:
        w.cancel()
    server.close()
    await server.wait_closed()
    emit({"event": "end", "connections": relay.count})


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
