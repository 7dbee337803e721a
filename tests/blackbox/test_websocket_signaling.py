"""The offer intake over a WebSocket relay endpoint: the real binary against
ws_relay.py on loopback, plain and TLS, with a CA made at test time."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from grenlow_run import GRENLOW, RECORD, ConfigFile, toml_lines  # noqa: E402

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_relay.py")
PYTHON = "/usr/bin/python3"

PSK = "pre-shared key \u00e9"
USER = "relay-user-7f3a"
PASSWORD = "relay-pass-91c2"
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
       "a=mid:0\r\na=sctp-port:5000\r\na=setup:actpass\r\n")
OFFER = base64.b64encode(json.dumps({"type": "offer", "sdp": SDP}).encode()).decode()

NO_OFFER = "No offer received from the WS endpoint"
MALFORMED = "Malformed response received from the WS endpoint"
HANDSHAKE_FIELDS = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}


class Relay:
    """ws_relay.py as a child process; its JSON events are read when it ends."""

    def __init__(self, *args, tls_names=None):
        self.tls_dir = None
        command = [PYTHON, RELAY, "--json", "--psk", PSK, "--offer", OFFER, "--wait", "25",
                   "--lifetime", "60", *args]
        if tls_names is not None:
            self.tls_dir = tempfile.mkdtemp(prefix="grenlow-ws-tls-")
            command += ["--tls-dir", self.tls_dir, "--tls-names", tls_names]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("relay did not start: " + self.proc.stderr.read())
        listening = json.loads(line)
        self.url = listening["url"]
        self.port = listening["port"]
        self.ca = listening["ca"]
        self.events = []

    def finish(self, timeout=30):
        """Stops the relay (it has seen all it will see) and returns its events."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        out = self.proc.stdout.read()
        self.kill()
        self.events = [json.loads(line) for line in out.splitlines() if line.strip()]
        return self.events

    def of(self, kind, index=None):
        return [e for e in self.events if e["event"] == kind and (index is None or e.get("index") == index)]

    def kill(self):
        """Ends the relay if it still runs and releases its pipes and files."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()
        if self.tls_dir:
            shutil.rmtree(self.tls_dir, ignore_errors=True)


def config_text(url, **keys):
    """A WebSocket-path configuration; keys given as None are left out."""
    values = {"Publish": True, "PublishType": "ws", "PublishEndpoint": url, "PublishAuthType": "Basic",
              "PublishAuthUser": USER, "PublishAuthPass": PASSWORD, "PeerAuthType": "PSK", "PeerPSK": PSK,
              "TimeoutCountMax": 5}
    values.update(keys)
    lines = ['Type = "UDP"', 'WebRTCMode = "Accept"', 'Address = "127.0.0.1"', 'Port = "9"', "ICEServers = []"]
    lines += toml_lines(values)
    return "\n".join(lines) + "\n"


class Run:
    def __init__(self, status, stdout, stderr, seconds):
        self.status, self.stdout, self.stderr, self.seconds = status, stdout, stderr, seconds

    def records(self):
        return [line for line in self.stderr.splitlines() if RECORD.match(line)]


def run_tool(config, env=None, timeout=40, until=None):
    """Runs grenlow on the configuration. With `until`, the run is stopped as
    soon as that text shows on standard error (the later stages are not this
    test's concern); otherwise it runs to its end."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("GRENLOW_LOG") and k != "SSL_CERT_FILE"}
    full_env.update(env or {})
    with ConfigFile(config) as path:
        started = time.monotonic()
        proc = subprocess.Popen([GRENLOW, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, text=True)
        stderr = []
        try:
            deadline = started + timeout
            for line in proc.stderr:
                stderr.append(line)
                if until is not None and until in line:
                    break
                if time.monotonic() > deadline:
                    break
        finally:
            if proc.poll() is None and until is not None and any(until in s for s in stderr):
                proc.terminate()
            try:
                rest_out, rest_err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                rest_out, rest_err = proc.communicate(timeout=10)
        run = Run(proc.returncode, rest_out, "".join(stderr) + rest_err, time.monotonic() - started)
    # A sanitizer report (memory error, undefined behaviour, leak) fails every test.
    if "Sanitizer" in run.stderr or "runtime error:" in run.stderr:
        raise AssertionError("sanitizer report:\n" + run.stderr)
    return run


def fatal_line(run):
    errors = [line for line in run.records() if " ERROR " in line]
    return errors[-1] if errors else ""


class Handshake(unittest.TestCase):
    """What the opening handshake carries, for each PublishAuthType."""

    def test_authorization_header(self):
        cases = [
            ("Basic", {"PublishAuthType": "Basic"},
             "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()),
            ("absent means Basic", {"PublishAuthType": None},
             "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()),
            ("Basic without password", {"PublishAuthPass": None},
             "Basic " + base64.b64encode(f"{USER}:".encode()).decode()),
            ("Bearer", {"PublishAuthType": "Bearer"}, "Bearer " + USER),
            ("bearer in lower case", {"PublishAuthType": "bearer"}, None),
            ("None", {"PublishAuthType": "None"}, None),
        ]
        for name, keys, expected in cases:
            with self.subTest(name):
                relay = Relay("--first", "raw", "--raw-text", "not json", "--connections", "1")
                try:
                    url = relay.url + "signal/room?x=1"
                    run = run_tool(config_text(url, **keys))
                    relay.finish()
                finally:
                    relay.kill()
                self.assertIn("Deserialization error.", fatal_line(run), run.stderr)
                connections = relay.of("connection")
                self.assertEqual(len(connections), 1)
                self.assertEqual(connections[0]["path"], "/signal/room?x=1")
                headers = {}
                for name_, value in connections[0]["headers"]:
                    self.assertNotIn(name_.lower(), headers, "header repeated")
                    headers[name_.lower()] = value
                self.assertEqual(headers.get("authorization"), expected)
                extra = set(headers) - HANDSHAKE_FIELDS - ({"authorization"} if expected else set())
                self.assertEqual(extra, set(), "no subprotocol or other extra header")
                self.assertEqual(headers["host"], f"127.0.0.1:{relay.port}")
                self.assertEqual(headers["upgrade"].lower(), "websocket")

    def test_missing_user_is_reported_before_any_connection(self):
        for name, keys in [("Basic", {}), ("Bearer", {"PublishAuthType": "Bearer"}),
                           ("absent type and endpoint", {"PublishAuthType": None, "PublishEndpoint": None})]:
            with self.subTest(name):
                relay = Relay("--lifetime", "3")
                try:
                    url = relay.url
                    keys = dict(keys)
                    keys.setdefault("PublishEndpoint", url)
                    run = run_tool(config_text(keys.pop("PublishEndpoint"), PublishAuthUser=None, **keys))
                    relay.finish()
                finally:
                    relay.kill()
                self.assertNotEqual(run.status, 0)
                self.assertTrue(fatal_line(run).endswith("] No user specified for WS(S) basic auth."), run.stderr)
                self.assertEqual(relay.of("connection"), [])

    def test_endpoint_faults_are_fatal_with_clear_text(self):
        free_port = Relay("--lifetime", "0.1")
        free_port.finish()
        cases = [
            ("endpoint absent", None, "] No WS(S) endpoint specified."),
            ("not a URL", "relay.example:80", "] Invalid WS(S) endpoint URL: "),
            ("http scheme", "http://127.0.0.1/", "] Invalid WS(S) endpoint URL: the scheme must be ws or wss"),
            ("nobody listening", f"ws://127.0.0.1:{free_port.port}/",
             "] WS: Unable to connect.: connecting to 127.0.0.1 port"),
        ]
        for name, url, expected in cases:
            with self.subTest(name):
                run = run_tool(config_text(url))
                self.assertNotEqual(run.status, 0)
                self.assertIn(expected, fatal_line(run), run.stderr)

    def test_declined_handshake_names_the_http_status(self):
        relay = Relay("--status", "401", "--lifetime", "15")
        try:
            run = run_tool(config_text(relay.url))
        finally:
            relay.kill()
        self.assertNotEqual(run.status, 0)
        line = fatal_line(run)
        self.assertIn("] WS: Unable to connect.: WebSocket handshake: ", line)
        self.assertIn("(HTTP 401 Unauthorized)", line)


class Intake(unittest.TestCase):
    """The first message on the intake connection, and what becomes of it."""

    def intake(self, relay_args, timeout=40, until="Read offer: ", tls=False, **keys):
        relay = Relay(*relay_args, "--connections", "1", tls_names="127.0.0.1" if tls else None)
        try:
            env = {"GRENLOW_LOG": "info"}
            if tls:
                env["SSL_CERT_FILE"] = relay.ca
            run = run_tool(config_text(relay.url, **keys), env=env, timeout=timeout, until=until)
            relay.finish()
        finally:
            relay.kill()
        return run, relay

    def assert_tool_sent_nothing_and_dropped(self, relay):
        closed = relay.of("closed", 0)
        self.assertEqual(len(closed), 1, relay.events)
        self.assertEqual(closed[0]["frames"], [], "the tool sends nothing on the intake connection")
        self.assertFalse(closed[0]["close_frame_received"], "closed without a closing handshake")
        self.assertNotIn({"event": "gave-up", "index": 0}, relay.events)

    def test_valid_envelope_gives_the_offer(self):
        run, relay = self.intake(["--first", "envelope"])
        self.assertIn(f"Read offer: {OFFER}", run.stderr)
        self.assert_tool_sent_nothing_and_dropped(relay)

    def test_receive_failures(self):
        cases = [
            ("silence past the time-out", ["--first", "silence"], {"TimeoutCountMax": 1}),
            ("TCP close without a message", ["--first", "tcp-close"], {}),
        ]
        for name, relay_args, keys in cases:
            with self.subTest(name):
                run, relay = self.intake(relay_args, until=None, **keys)
                self.assertNotEqual(run.status, 0)
                self.assertIn("] WS: Unable to receive.", fatal_line(run), run.stderr)
                self.assertNotIn("Read offer", run.stderr)
                if name.startswith("silence"):
                    closed = relay.of("closed", 0)[0]
                    self.assertGreaterEqual(closed["seconds"], 0.9)
                    self.assertFalse(closed["close_frame_received"])
                    self.assertEqual(closed["frames"], [])

    def test_broken_framing_ends_the_intake_at_once_without_a_reply(self):
        # Whatever the read time-out (0: none), a frame that breaks the rules
        # ends the run at once; the tool answers nothing, not even the close
        # frame that would start a closing handshake.
        faults = [("invalid-utf8", "The WebSocket frame payload was not valid utf8"),
                  ("masked-frame", "The WebSocket frame was masked"),
                  ("reserved-bit", "The WebSocket frame contained illegal reserved bits")]
        for first, cause in faults:
            for limit, tls in ((0, False), (20, False), (0, True)):
                with self.subTest(first=first, TimeoutCountMax=limit, tls=tls):
                    run, relay = self.intake(["--first", first], until=None, tls=tls, TimeoutCountMax=limit)
                    self.assertNotEqual(run.status, 0)
                    self.assertTrue(fatal_line(run).endswith("] WS: Unable to receive.: " + cause), run.stderr)
                    self.assertLess(run.seconds, 5, run.stderr)
                    self.assertEqual(len(relay.of("sent", 0)), 1, relay.events)
                    self.assert_tool_sent_nothing_and_dropped(relay)

    def test_default_time_out_is_ten_seconds(self):
        run, relay = self.intake(["--first", "silence"], until=None, TimeoutCountMax=None)
        self.assertIn("] WS: Unable to receive.", fatal_line(run), run.stderr)
        self.assertGreaterEqual(relay.of("closed", 0)[0]["seconds"], 9.5)

    def test_time_out_zero_waits_without_limit(self):
        run, relay = self.intake(["--first", "envelope", "--delay", "11"], TimeoutCountMax=0)
        self.assertIn(f"Read offer: {OFFER}", run.stderr)
        self.assert_tool_sent_nothing_and_dropped(relay)

    def test_first_message_not_text_is_malformed(self):
        for first in ("ping", "binary", "pong", "close-frame"):
            with self.subTest(first):
                run, relay = self.intake(["--first", first], until=None)
                self.assertNotEqual(run.status, 0)
                errors = [line for line in run.records() if " ERROR " in line]
                self.assertEqual(len(errors), 2, run.stderr)
                self.assertTrue(errors[0].endswith("ERROR osprel] " + MALFORMED), errors)
                self.assertIn("] " + NO_OFFER + ": ", errors[1])
                # No pong and no close frame go back: the connection is dropped.
                self.assert_tool_sent_nothing_and_dropped(relay)

    def test_envelope_faults(self):
        cases = [
            ("not JSON", ["--first", "raw", "--raw-text", "hello"], "Deserialization error."),
            ("JSON but no envelope", ["--first", "raw", "--raw-text", '{"MAC":"00"}'], "Deserialization error."),
            ("wrong key", ["--first", "envelope", "--envelope-psk", "another key"],
             "An error occured while deserializing."),
            ("tampered text", ["--first", "tampered"], "An error occured while deserializing."),
            ("stale timestamp", ["--first", "envelope", "--time-offset", "-31"],
             "Authentication error.: MessageTooOldOrTooNewError"),
            ("timestamp ahead", ["--first", "envelope", "--time-offset", "120"],
             "Authentication error.: MessageTooOldOrTooNewError"),
        ]
        for name, relay_args, expected in cases:
            with self.subTest(name):
                run, relay = self.intake(relay_args, until=None)
                self.assertNotEqual(run.status, 0)
                line = fatal_line(run)
                self.assertIn("] " + expected, line, run.stderr)
                self.assertNotIn("Read offer", run.stderr)
                self.assertEqual(relay.of("closed", 0)[0]["frames"], [])

    def test_peer_auth_type_other_than_psk_reads_nothing(self):
        cases = [("absent", None, None), ("lower case", "psk", "psk"), ("empty", "", ""),
                 ("padded", " PSK ", " PSK ")]
        for name, value, shown in cases:
            with self.subTest(name):
                # The endpoint stays silent: only a tool that does not read ends at once.
                run, relay = self.intake(["--first", "silence"], until=None, PeerAuthType=value,
                                         TimeoutCountMax=20)
                self.assertNotEqual(run.status, 0)
                self.assertLess(run.seconds, 15, "the tool must not wait for a message")
                errors = [line for line in run.records() if " ERROR " in line]
                if shown is None:
                    self.assertEqual(len(errors), 1, run.stderr)
                else:
                    self.assertEqual(len(errors), 2, run.stderr)
                    self.assertTrue(errors[0].endswith(f"ERROR osprel] Unsupported peer authentication type: {shown}"),
                                    errors)
                self.assertIn("] " + NO_OFFER, errors[-1])
                self.assertEqual(len(relay.of("connection")), 1, "the connection is opened first")
                self.assert_tool_sent_nothing_and_dropped(relay)


class Tls(unittest.TestCase):
    """wss: the system trust store (here SSL_CERT_FILE) and host-name checks."""

    def run_tls(self, tls_names, host, env_ca=True, relay_args=("--first", "envelope")):
        relay = Relay(*relay_args, "--connections", "1", "--lifetime", "20", tls_names=tls_names)
        try:
            url = relay.url.replace("127.0.0.1", host)
            env = {"GRENLOW_LOG": "info"}
            if env_ca:
                env["SSL_CERT_FILE"] = relay.ca
            run = run_tool(config_text(url), env=env, until="Read offer: ")
            relay.proc.terminate()
            relay.finish()
        finally:
            relay.kill()
        return run, relay

    def test_offer_over_tls(self):
        for host, server_name in (("localhost", "localhost"), ("127.0.0.1", None)):
            with self.subTest(host):
                run, relay = self.run_tls("localhost,127.0.0.1", host)
                self.assertIn(f"Read offer: {OFFER}", run.stderr)
                # SNI names the host; an IP literal is never sent as a name.
                self.assertEqual([e["server_name"] for e in relay.of("tls")], [server_name])

    def test_refused_certificates(self):
        cases = [
            ("unknown CA", "localhost", "localhost", False, "unable to get local issuer certificate"),
            ("wrong host name", "relay.invalid", "localhost", True, "hostname mismatch"),
            ("wrong IP address", "localhost", "127.0.0.1", True, "IP address mismatch"),
        ]
        for name, names, host, env_ca, reason in cases:
            with self.subTest(name):
                run, relay = self.run_tls(names, host, env_ca=env_ca)
                self.assertNotEqual(run.status, 0)
                line = fatal_line(run)
                self.assertIn("] WS: Unable to connect.: TLS handshake: certificate verify failed", line)
                self.assertIn(reason, line)
                self.assertNotIn("Read offer", run.stderr)
                self.assertEqual(relay.of("connection"), [], "no WebSocket handshake after a refused certificate")


class WaitingForTheOffer(unittest.TestCase):
    """OfferWaitSeconds: the intake waits as long as configured, keeps the
    connection alive with pings, comes back after the relay's idle close, and
    logs nothing at the default filter meanwhile; PublishSessionId names the
    run on every connection."""

    def wait(self, relay_args, connections=1, env=None, timeout=60, tls=False, **keys):
        relay = Relay(*relay_args, "--connections", str(connections), tls_names="127.0.0.1" if tls else None)
        try:
            if tls:
                env = dict(env or {}, SSL_CERT_FILE=relay.ca)
            run = run_tool(config_text(relay.url, **keys), env=env, timeout=timeout)
            relay.finish()
        finally:
            relay.kill()
        return run, relay

    def test_waits_past_the_read_time_out_quietly_with_pings(self):
        # TimeoutCountMax 1 would end a plain intake after a second; the relay
        # sends a text that is no envelope after 12 s, so the one record is
        # the fatal one, and it comes only after the wait.
        for tls in (False, True):
            with self.subTest(tls=tls):
                run, relay = self.wait(["--first", "raw", "--raw-text", "not json", "--delay", "12"], tls=tls,
                                       OfferWaitSeconds=0, TimeoutCountMax=1)
                self.assertNotEqual(run.status, 0)
                self.assertEqual(len(run.records()), 1, run.stderr)
                self.assertIn("] Deserialization error.", fatal_line(run))
                closed = relay.of("closed", 0)[0]
                self.assertGreaterEqual(closed["seconds"], 11.5)
                pings = [f for f in closed["frames"] if f["opcode"] == "PING"]
                self.assertGreaterEqual(len(pings), 1, closed["frames"])
                self.assertEqual([f for f in closed["frames"] if f["opcode"] not in ("PING", "PONG")], [])

    def test_a_relay_idle_close_is_followed_by_a_new_intake(self):
        cases = [("waiting", {"OfferWaitSeconds": 0}, 3),
                 # Without the key, today's intake: a close frame first is malformed.
                 ("plain", {}, 1)]
        for name, keys, connections in cases:
            with self.subTest(name):
                run, relay = self.wait(["--idle-closes", "2", "--delay", "0.5", "--first", "raw",
                                        "--raw-text", "not json"], connections=connections, **keys)
                self.assertNotEqual(run.status, 0)
                self.assertEqual(len(relay.of("connection")), connections, relay.events)
                if name == "waiting":
                    self.assertEqual(len(run.records()), 1, run.stderr)
                    self.assertIn("] Deserialization error.", fatal_line(run))
                    for index in range(2):
                        self.assertTrue(relay.of("closed", index)[0]["close_frame_received"],
                                        "the tool answers the relay's close")
                else:
                    self.assertIn(MALFORMED, run.stderr)

    def test_the_wait_ends_after_offer_wait_seconds(self):
        run, relay = self.wait(["--first", "silence"], OfferWaitSeconds=2, TimeoutCountMax=60)
        self.assertNotEqual(run.status, 0)
        self.assertIn("] WS: Unable to receive.: The socket was closed due to a timeout", fatal_line(run))
        self.assertGreaterEqual(relay.of("closed", 0)[0]["seconds"], 1.9)
        self.assertLess(run.seconds, 10, run.stderr)

    def test_session_id_header_names_the_run(self):
        def session_headers(**keys):
            run, relay = self.wait(["--idle-closes", "1", "--first", "raw", "--raw-text", "x"], connections=2,
                                   OfferWaitSeconds=0, **keys)
            self.assertIn("] Deserialization error.", fatal_line(run), run.stderr)
            found = []
            for connection in relay.of("connection"):
                headers = {name.lower(): value for name, value in connection["headers"]}
                found.append(headers.get("grenlow-session"))
                self.assertEqual(set(headers) - HANDSHAKE_FIELDS - {"authorization", "grenlow-session"}, set())
            return found

        self.assertEqual(session_headers(), [None, None], "no header unless asked for")
        self.assertEqual(session_headers(PublishSessionId=False), [None, None])
        first = session_headers(PublishSessionId=True)
        second = session_headers(PublishSessionId=True)
        for ids in (first, second):
            self.assertRegex(ids[0], r"^[0-9a-f]{32}$")
            self.assertEqual(ids[0], ids[1], "one identifier on every connection of a run")
        self.assertNotEqual(first[0], second[0], "a fresh identifier per run")


class Secrets(unittest.TestCase):
    """Credentials and the PSK never reach a log record, whatever the filter."""

    def test_no_secret_in_any_record(self):
        secrets = [USER, PASSWORD, PSK, base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()]
        for auth_type in ("Basic", "Bearer"):
            for log_filter in ("trace", "debug,osprel=trace,rtc=trace", "info"):
                with self.subTest(auth=auth_type, filter=log_filter):
                    for first in (["--first", "envelope"], ["--first", "ping"],
                                  ["--first", "envelope", "--envelope-psk", "x"]):
                        relay = Relay(*first, "--connections", "1")
                        try:
                            run = run_tool(config_text(relay.url, PublishAuthType=auth_type),
                                           env={"GRENLOW_LOG": log_filter}, until="Read offer: ")
                            relay.finish()
                        finally:
                            relay.kill()
                        self.assertTrue(run.records(), "the filter lets records through")
                        for secret in secrets:
                            self.assertNotIn(secret, run.stderr)
                            self.assertNotIn(secret, run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
