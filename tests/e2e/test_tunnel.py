"""The tunnel end to end: the real grenlow in one network namespace with a
UDP echo service as its local peer, an offering peer in another namespace
(our grenlow-offer, or aiortc), traffic through the whole path, and the ways a
run ends."""

import base64
import json
import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_lab  # noqa: E402
from tunnel_lab import Tunnel  # noqa: E402

PEER_CHANNEL_OPEN = r'channel "data" open, id \d+, opened by the peer'
EXIT_WAIT = 30


def pattern_of(text):
    return re.escape(text)


class TunnelCase(unittest.TestCase):
    def setUp(self):
        if not tunnel_lab.can_use_netns():
            self.skipTest("needs root and ip netns (network namespaces)")

    def tunnel(self, tag):
        tunnel = Tunnel(tag, "78.5")
        self.addCleanup(tunnel.close)
        self.addCleanup(self.assert_no_sanitizer_report, tunnel)
        return tunnel

    def assert_no_sanitizer_report(self, tunnel):
        """A sanitizer build reports memory and undefined-behaviour faults on
        standard error; none may appear, however the run ended."""
        for process in tunnel.lab.processes:
            with process.lock:
                text = "\n".join(process.stderr)
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer"):
                self.assertNotIn(marker, text, f"{process.name}:\n{text[-4000:]}")

    def connected_tunnel(self, tag, **config):
        """grenlow and grenlow-offer connected, grenlow's channel open on both sides."""
        t = self.tunnel(tag)
        t.start_echo()
        t.start_grenlow(**config)
        t.start_offer_peer()
        t.signal()
        t.wait_open()
        t.offerer.wait_log(PEER_CHANNEL_OPEN, 30)
        return t

    def assert_in_order(self, records, lines):
        positions = []
        for line in lines:
            self.assertIn(line, records, "\n".join(records))
            positions.append(records.index(line))
        self.assertEqual(positions, sorted(positions), "\n".join(records))

    def wait_exit(self, t, timeout=EXIT_WAIT):
        status = t.grenlow.wait(timeout)
        time.sleep(0.2)  # let the reader threads drain
        return status


class OfferPeerTunnel(TunnelCase):
    def test_datagrams_cross_both_ways_and_the_units_start_and_end_in_order(self):
        t = self.tunnel("dg")
        t.start_echo()
        t.start_grenlow()
        t.start_offer_peer()
        _, answer = t.signal()
        kind, sdp = tunnel_lab.decode_description(answer)
        self.assertEqual(kind, "answer")
        self.assertRegex(sdp, r"a=candidate:\S+ 1 udp \d+ 10\.78\.5\.1 \d+ typ host")
        self.assertIn("a=end-of-candidates", sdp)
        t.wait_open()
        t.offerer.wait_log(PEER_CHANNEL_OPEN, 30)

        for size in (0, 1, 100, 1200, 2040):
            payload = bytes((size + i) % 251 for i in range(size))
            self.assertTrue(t.roundtrip(payload), f"{size}-byte datagram did not come back\n{t.grenlow.log_text()}")

        # A burst within the queues' capacity comes back (almost) whole.
        t.client.settimeout(0.05)
        sent = [bytes([i % 256]) * 500 for i in range(100)]
        for payload in sent:
            t.client.send(payload)
        got = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and len(got) < len(sent):
            try:
                got.append(t.client.recv(70000))
            except socket.timeout:
                pass
        self.assertGreaterEqual(len(got), 95, "lost more than a few of 100 datagrams on an idle path")
        self.assertTrue(set(got) <= set(sent))

        # The offering peer leaves: its close ends the channel, and the run.
        t.offerer.signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())
        records = t.records()
        open_line = next(r for r in records if re.fullmatch(r"INFO Data channel 'data'-'\d+' open\.", r))
        self.assert_in_order(records, [open_line, "INFO Spawning: UDP SQ -> UDP", "INFO UDP SQ -> UDP started."])
        self.assert_in_order(records, ["INFO Spawning: UDP SQ -> UDP", "INFO Spawned thread: UDP -> WRTC SQ."])
        self.assert_in_order(records, ["INFO Spawning: UDP SQ -> UDP",
                                       "INFO Spawned the thread: WRTC SQ (read) => DataChannel (write)",
                                       "INFO WRTC SQ -> WRTC"])
        self.assert_in_order(records, [
            "INFO [WRTC -> UDP SQ] DC closed.",
            "INFO Quitting due to inactivity... (No data channel message has been received.)",
            "INFO Exiting UDP SQ -> UDP concurrency unit (gracefully)",
        ])
        self.assertIn("INFO [asio initial] + [WRTC -> UDP SQ] Closing!", records)
        self.assertFalse([r for r in records if r.startswith("WARN")], records)

    def test_datagram_longer_than_2040_bytes_is_dropped_and_the_reader_goes_on(self):
        # Long enough for the run to outlast the second Warn line.
        t = self.connected_tunnel("lg", TimeoutCountMax=4)
        self.assertTrue(t.roundtrip(b"hello"))
        # From the local side: 2040 bytes pass; longer ones are dropped, told
        # at once for the first and then at most once a second with the count,
        # and the datagrams after them still cross.
        whole = bytes(i % 256 for i in range(2040))
        t.echo.send_to_tool(whole)
        for size in (2041, 4000, 65507):
            t.echo.send_to_tool(bytes(size))
        t.echo.send_to_tool(b"after the long ones")
        got = []
        t.client.settimeout(0.2)
        deadline = time.monotonic() + 5
        while b"after the long ones" not in got and time.monotonic() < deadline:
            try:
                got.append(t.client.recv(70000))
            except socket.timeout:
                pass
        self.assertIn(whole, got)
        self.assertIn(b"after the long ones", got, t.grenlow.log_text())
        self.assertEqual([d for d in got if d not in (whole, b"after the long ones", b"hello")], [],
                         "nothing cut short was forwarded")
        first = t.grenlow.wait_log(pattern_of(
            "Unable to save to the buffer: dropped 1 datagram(s) longer than 2040 bytes (the last: 2041 bytes)"), 5)
        second = t.grenlow.wait_log(pattern_of(
            "Unable to save to the buffer: dropped 2 datagram(s) longer than 2040 bytes (the last: 65507 bytes)"), 10)
        self.assertGreaterEqual(second - first, 0.9, "one line a second at most")
        # The reader carries on until silence ends the run the ordinary way.
        self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())
        records = t.records()
        self.assertEqual(len([r for r in records if r.startswith("WARN Unable to save to the buffer: ")]), 2, records)
        self.assertNotIn("INFO Ending the loop due to previous error: OtherSocket (read) => DataChannel (write)", records)
        self.assertTrue([r for r in records if r.startswith("INFO Quitting due to inactivity... (No ")], records)

    def test_offerer_refuses_a_datagram_over_the_peers_limit_and_tells_sender_changes_once_a_second(self):
        t = self.connected_tunnel("ol", TimeoutCountMax=4)
        self.assertTrue(t.roundtrip(b"hello"))
        # grenlow's answer says 2040: grenlow-offer refuses a longer datagram
        # itself, with the reason, and carries on.
        t.client.send(bytes(2041))
        t.offerer.wait_log(pattern_of("datagram not sent: message of 2041 bytes exceeds the peer's limit of "
                                      "2040 bytes (1 not sent since the last line)"), 5)
        self.assertTrue(t.roundtrip(bytes(2040)))
        # Forty senders in a row, as a resolver's new port per request: not a
        # line each, but at most one a second with the count.
        senders = []
        for _ in range(40):
            s = tunnel_lab.socket_in_namespace(t.remote_ns)
            s.bind(("127.0.0.1", 0))
            s.sendto(b"x", ("127.0.0.1", t.bridge_port))
            senders.append(s)
        self.addCleanup(lambda: [s.close() for s in senders])
        t.offerer.wait_log(r"UDP peer 127\.0\.0\.1:\d+ \(\d+ changes of sender since the last line\)", 5)
        with t.offerer.lock:
            lines = [line for line in t.offerer.stderr if "UDP peer " in line]
        self.assertLessEqual(len(lines), 4, lines)

    def test_inactivity_ends_the_run_after_limit_plus_one_seconds(self):
        for limit in (0, 1, None):
            with self.subTest(TimeoutCountMax=limit):
                t = self.connected_tunnel(f"in{limit if limit is not None else 'd'}", TimeoutCountMax=limit)
                self.assertTrue(t.roundtrip(b"last words"))
                last = time.monotonic()
                self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())
                elapsed = time.monotonic() - last
                expected = (3 if limit is None else limit) + 1
                self.assertGreater(elapsed, expected - 0.7, t.grenlow.log_text())
                self.assertLess(elapsed, expected + 3.5, t.grenlow.log_text())
                records = t.records()
                quits = [r for r in records if r.startswith("INFO Quitting due to inactivity... (No ")]
                self.assertTrue(quits, records)
                self.assertIn("INFO [asio initial] + [WRTC -> UDP SQ] Closing!", records)
                # grenlow-offer aborts its association once we closed the
                # channel: the end we asked for, not a failure.
                with t.grenlow.lock:
                    errors = [line for line in t.grenlow.stderr if "Z ERROR " in line]
                self.assertEqual(errors, [])
                t.close()

    def test_stop_signal_closes_the_connection_for_the_peer_at_once(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            name = signal.Signals(number).name
            with self.subTest(signal=name):
                t = self.connected_tunnel(f"sg{int(number)}", TimeoutCountMax=100000)
                self.assertTrue(t.roundtrip(b"before the stop"))
                sent = time.monotonic()
                t.grenlow.signal(number)
                closed = t.offerer.wait_log(r'channel "data" closed', 5)
                self.assertLess(closed - sent, 2.0, t.offerer.log_text())
                self.assertEqual(t.grenlow.wait(3), 0, t.grenlow.log_text())
                self.assertIn(f"INFO Received {name}: closing the connection.", t.records())
                t.close()

    def test_stop_signal_while_waiting_for_the_offer_ends_at_once(self):
        t = self.tunnel("sw")
        t.start_echo()
        t.start_grenlow()
        t.grenlow.wait_log(r"Reading from: ", 10)
        time.sleep(0.3)
        t.grenlow.signal(signal.SIGTERM)
        self.assertEqual(t.grenlow.wait(3), 0, t.grenlow.log_text())

    def test_vanished_offering_peer_ends_the_run_through_failed(self):
        t = self.connected_tunnel("vp", TimeoutCountMax=100000)
        self.assertTrue(t.roundtrip(b"before"))
        t.offerer.signal(signal.SIGKILL)
        self.assertEqual(self.wait_exit(t, 120), 0, t.grenlow.log_text())
        self.assert_in_order(t.records(), [
            "INFO [Connection] State changed: disconnected",
            "INFO [Connection] State changed: failed",
            "ERROR [Connection] Peer connection failed. Initiating shutdown.",
            "INFO [asio initial] + [WRTC -> UDP SQ] Closing!",
        ])

    def test_localhost_as_address(self):
        t = self.connected_tunnel("lh", Address="localhost")
        self.assertTrue(t.roundtrip(b"via localhost"))
        self.assertIn(f"INFO Connected UDP on address localhost port {t.echo.port}", t.records())

    def test_pinned_cores_by_position(self):
        if os.cpu_count() < 2 or len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two cores")
        everything = tunnel_lab.thread_affinities(os.getpid())[0][1]
        t = self.connected_tunnel("pc", PinnedCores=[1, 0, 0, 1, 7])  # a fifth number is ignored
        self.assertTrue(t.roundtrip(b"pinned"))
        seen = tunnel_lab.thread_affinities(t.grenlow.popen.pid)
        by_name = {}
        for name, allowed in seen:
            by_name.setdefault(name, []).append(allowed)
        self.assertEqual(by_name.get("grenlow"), ["1"], seen)  # the main thread, from the closer's start
        self.assertEqual(by_name.get("ASIO: main"), ["1"], seen)  # position 0
        self.assertEqual(by_name.get("ASIO: OS->DC"), ["0"], seen)  # position 1
        self.assertEqual(by_name.get("UDP SQ -> UDP"), ["1"], seen)  # position 3
        # "OS->DC": the reader pins itself to position 2; the sender makes no
        # call of its own and keeps the mask of the main runtime's worker that
        # started it.
        self.assertEqual(sorted(by_name.get("OS->DC", [])), ["0", "1"], seen)
        self.assertEqual(by_name.get("Watchdog"), [everything], seen)  # started before the closer

    def test_pinned_cores_the_machine_lacks_leave_threads_unpinned(self):
        everything = tunnel_lab.thread_affinities(os.getpid())[0][1]
        t = self.connected_tunnel("pm", PinnedCores=[4095, 64, 5000, 100000])
        self.assertTrue(t.roundtrip(b"not pinned"))
        for name, allowed in tunnel_lab.thread_affinities(t.grenlow.popen.pid):
            self.assertEqual(allowed, everything, name)
        self.assertFalse([r for r in t.records() if r.startswith(("WARN", "ERROR"))])

    def test_socket_refusals_and_errors_come_after_the_answer(self):
        cases = [
            # (configuration, status is 0, stdout after the answer, last stderr record)
            ({"Type": "TCP"}, True, "Feature available but not enabled: TCP.", None),
            ({"Type": "udp"}, True, "Unsupported type: udp", None),
            ({"Type": "UDS"}, False, "", "ERROR UDS requested, WRONG TOOL!"),
            ({"Type": "TCP", "Address": None}, False, "", "ERROR Binding address not specified"),
            ({"Port": "70000"}, False, "",
             "ERROR UDP connect error: connect() to 127.0.0.1:70000: invalid port value"),
        ]
        t = self.tunnel("rf")
        for config, ok, out, error in cases:
            with self.subTest(config=config):
                t.start_grenlow(**config)
                t.start_offer_peer()
                _, answer = t.signal()  # the answer is published first
                self.assertEqual(tunnel_lab.decode_description(answer)[0], "answer")
                status = self.wait_exit(t)
                if ok:
                    self.assertEqual(status, 0, t.grenlow.log_text())
                    self.assertEqual(t.grenlow.read_line(5), out)
                else:
                    self.assertNotEqual(status, 0)
                    self.assertEqual(t.records()[-1], error)
                t.offerer.stop()
                t.client.close()
                t.client = None


class WebSocketTunnel(TunnelCase):
    def test_offer_and_answer_through_the_relay_in_the_envelope(self):
        relay_script = os.path.join(os.path.dirname(tunnel_lab.HERE), "blackbox", "ws_relay.py")
        psk = "tunnel test key"
        t = self.tunnel("ws")
        t.start_echo()
        t.start_offer_peer()
        offer = t.offerer.read_line(60)
        offer_file = os.path.join(t.dir.name, "offer.txt")
        with open(offer_file, "w") as f:
            f.write(offer + "\n")
        relay = t.lab.spawn(t.tool_ns, [tunnel_lab.PYTHON, relay_script, "--psk", psk, "--offer-file", offer_file,
                                        "--json", "--connections", "2", "--wait", "60"], "ws_relay")
        listening = json.loads(relay.read_line(30))
        self.assertEqual(listening["event"], "listening")
        t.start_grenlow(Publish=True, PublishType="ws", PublishEndpoint=listening["url"], PublishAuthUser="user",
                        PublishAuthPass="pass", PeerAuthType="PSK", PeerPSK=psk)
        answer = None
        deadline = time.monotonic() + 60
        while answer is None and time.monotonic() < deadline:
            event = json.loads(relay.read_line(deadline - time.monotonic()))
            if event["event"] == "answer":
                answer = event
        self.assertIsNotNone(answer)
        self.assertTrue(answer["valid"], answer)
        self.assertEqual(answer["description"]["type"], "answer")
        self.assertIn("a=end-of-candidates", answer["description"]["sdp"])
        t.offerer.write_line(answer["message"])
        t.wait_open()
        t.offerer.wait_log(PEER_CHANNEL_OPEN, 30)
        self.assertTrue(t.roundtrip(b"signalled over the relay"))
        self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())
        self.assertTrue(t.grenlow.stdout_lines.empty() or t.grenlow.stdout_lines.get() is None,
                        "nothing on standard output: the answer went to the relay")


class AiortcTunnel(TunnelCase):
    def next_event(self, t, kind, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, f"no {kind} event\n{t.grenlow.log_text()}")
            event = json.loads(t.offerer.read_line(remaining))
            if event["event"] == kind:
                return event

    def send(self, t, data, text=False, on="theirs"):
        t.offerer.write_line(json.dumps({"send": base64.b64encode(data).decode(), "text": text, "on": on}))

    def test_messages_cross_both_ways_on_the_tools_own_channel(self):
        t = self.tunnel("ai")
        t.start_echo()
        t.start_grenlow()
        t.start_aiortc()
        offer, _ = t.signal()
        self.assertIn("DTLS/SCTP 5000", tunnel_lab.decode_description(offer)[1])
        channel = self.next_event(t, "channel", 30)
        self.assertEqual({k: channel[k] for k in ("label", "protocol", "ordered", "maxRetransmits",
                                                  "maxPacketLifeTime", "negotiated")},
                         {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                          "maxPacketLifeTime": None, "negotiated": False})
        t.wait_open()
        t.grenlow.wait_log(r'channel "data" acknowledged by the peer', 10)

        cases = [(b"\x00\x01\xff", False), ("hello \u00e9".encode(), True), (b"", False), (b"", True),
                 (bytes(i % 256 for i in range(2040)), False)]
        for data, text in cases:
            with self.subTest(size=len(data), text=text):
                back = None
                for _ in range(3):  # no retransmissions: allow one loss
                    self.send(t, data, text)
                    try:
                        event = self.next_event(t, "message", 3)
                    except AssertionError:
                        continue
                    back = event
                    break
                self.assertIsNotNone(back)
                self.assertEqual(back["on"], "theirs")
                self.assertEqual(base64.b64decode(back["data"]), data)
                self.assertFalse(back["text"], "text arrives as bytes and goes back as binary")

        # A channel the remote peer opened is ignored.
        before = t.echo.count()
        self.send(t, b"not forwarded", on="own")
        time.sleep(1.5)
        self.assertEqual(t.echo.count(), before)
        self.assertIn("INFO [DataChannel] Remote opened a channel (ignoring in this logic).", t.records())

        t.offerer.write_line(json.dumps({"close": True}))
        self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())


    def test_a_message_over_the_answers_limit_is_dropped_and_the_session_goes_on(self):
        # aiortc reads a=max-message-size but does not hold its own sends to
        # it: the peer that ignores the limit. A message no datagram can
        # carry (65,508 bytes is over the largest UDP payload) is dropped and
        # counted, never written to the service, and ends nothing.
        t = self.tunnel("ao")
        t.start_echo()
        t.start_grenlow()
        t.start_aiortc()
        _, answer = t.signal()
        self.assertIn("a=max-message-size:2040\r\n", tunnel_lab.decode_description(answer)[1])
        self.next_event(t, "channel", 30)
        t.wait_open()
        t.grenlow.wait_log(r'channel "data" acknowledged by the peer', 10)

        self.send(t, bytes(65508))
        t.grenlow.wait_log(r"Dropped 1 message\(s\) from the peer longer than 2040 bytes \(the last: 65508 bytes\)", 10)
        self.send(t, bytes(2041))  # within the second: counted, told later
        payload = bytes(i % 256 for i in range(2040))
        back = None
        sends = 0
        for _ in range(3):
            self.send(t, payload)
            sends += 1
            try:
                back = self.next_event(t, "message", 3)
                break
            except AssertionError:
                continue
        self.assertIsNotNone(back, t.grenlow.log_text())
        self.assertEqual(base64.b64decode(back["data"]), payload)
        self.assertEqual(t.echo.count(), sends, "only the 2040-byte message reached the service")
        self.assertFalse(t.grenlow.has_log(r"Unable to write data"), t.grenlow.log_text())

        t.offerer.write_line(json.dumps({"close": True}))
        self.assertEqual(self.wait_exit(t), 0, t.grenlow.log_text())
        # The count not told yet comes out at the end.
        t.grenlow.wait_log(r"Dropped 1 message\(s\) from the peer longer than 2040 bytes \(the last: 2041 bytes\)", 5)
        self.assertIn("WARN [WRTC -> UDP SQ] Dropped 1 message(s) from the peer longer than 2040 bytes "
                      "(the last: 65508 bytes)", t.records())


class ChromiumTunnel(TunnelCase):
    def test_messages_cross_both_ways_with_a_browser(self):
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("needs Debian's chromium")
        t = self.tunnel("ch")
        t.start_echo()
        t.start_grenlow()
        t.start_chromium()
        offer, _ = t.signal()
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", tunnel_lab.decode_description(offer)[1])
        report = json.loads(t.offerer.read_line(120))
        self.assertEqual(len(report["remote_channels"]), 1, report)
        self.assertEqual(report["remote_channels"][0],
                         {"label": "data", "protocol": "raw", "ordered": False, "maxRetransmits": 0,
                          "maxPacketLifeTime": None, "negotiated": False})
        self.assertEqual(report["echoed"], {"binary": True, "text": True, "empty_binary": True, "empty_text": True,
                                            "mtu_binary": True}, t.grenlow.log_text())
        self.assertIn("connected", report["states"])
        # The answer's a=max-message-size is what Chromium holds the page to.
        self.assertEqual(report["max_message_size"], 2040, report)
        self.assertEqual(report["oversize_refused"], "TypeError", report)
        t.grenlow.wait_log(r'channel "data" acknowledged by the peer', 10)
        # The page closed its peer connection: the run ends.
        self.assertEqual(self.wait_exit(t, 60), 0, t.grenlow.log_text())


class FirefoxTunnel(TunnelCase):
    def test_messages_cross_both_ways_with_firefox(self):
        if not os.path.exists("/usr/bin/firefox-esr"):
            self.skipTest("needs Debian's firefox-esr")
        t = self.tunnel("ff")
        t.start_echo()
        t.start_grenlow()
        t.start_firefox()
        offer, _ = t.signal()
        self.assertIn("UDP/DTLS/SCTP webrtc-datachannel", tunnel_lab.decode_description(offer)[1])
        report = json.loads(t.offerer.read_line(120))
        self.assertNotIn("error", report, t.grenlow.log_text())
        self.assertEqual(report["echoed"], {"binary": True, "text": True, "empty_binary": True, "mtu_binary": True},
                         t.grenlow.log_text())
        self.assertIn("connected", report["states"])
        # The answer's a=max-message-size is what Firefox holds the page to.
        self.assertEqual(report["max_message_size"], 2040, report)
        self.assertEqual(report["oversize_refused"], "TypeError", report)
        self.assertEqual(self.wait_exit(t, 60), 0, t.grenlow.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
