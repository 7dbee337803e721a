"""Offer intake on the console: the real binary fed offers on standard input,
in line mode and multi-line mode, checked for its exact fatal texts and
statuses, and for the path choice between console and WebSocket."""
import asyncio
import base64
import json
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from grenlow_run import GRENLOW, RECORD, ConfigFile  # noqa: E402

BASE = 'Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\nPort = "9"\nICEServers = []\n'
MULTI_LINE = BASE + "ConHost = true\n"

# A well-formed offer whose SDP no stack accepts: the run gets past decoding
# and then ends at the peer-connection step, fast and without network.
GOOD_JSON = json.dumps({"type": "offer", "sdp": "not an sdp!\r\n"}, separators=(",", ":"))
GOOD = base64.b64encode(GOOD_JSON.encode()).decode()

DECODING_TEXTS = ("base64 conversion error", "Error parsing the offer!", "Cannot read the offer!", "Input not UTF-8")
RUN_LIMIT_S = 20
FATAL_STATUS = 1


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


class Outcome:
    def __init__(self, status, stdout, stderr, timed_out):
        self.status = status
        self.stdout = stdout.decode("utf-8", "replace")
        self.stderr = stderr.decode("utf-8", "replace")
        self.timed_out = timed_out

    def records(self):
        return [line for line in self.stderr.splitlines() if RECORD.match(line)]

    def messages(self, level):
        """Messages of the records of one level (continuation lines joined)."""
        out = []
        for line in self.stderr.splitlines():
            m = RECORD.match(line)
            if m:
                out.append([m.group(1).strip(), line[m.end():]])
            elif out and line.startswith("    "):
                out[-1][1] += "\n" + line[4:]
        return [text for lvl, text in out if lvl == level]


def run_tool(config, stdin, log="info", wrapper=None, close_stdin=False):
    """Runs grenlow (optionally inside a shell wrapper) with a bounded time.
    stdin: bytes fed through a pipe, or an open file object."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GRENLOW_LOG")}
    env["GRENLOW_LOG"] = log
    env["GRENLOW_LOG_STYLE"] = "never"
    with ConfigFile(config) as path:
        argv = [GRENLOW, path] if wrapper is None else ["/bin/sh", "-c", wrapper, GRENLOW, path]
        kwargs = dict(capture_output=True, env=env, timeout=RUN_LIMIT_S)
        if close_stdin:
            kwargs["stdin"] = subprocess.DEVNULL
            kwargs["preexec_fn"] = lambda: os.close(0)
        elif isinstance(stdin, bytes):
            kwargs["input"] = stdin
        else:
            kwargs["stdin"] = stdin
        try:
            proc = subprocess.run(argv, **kwargs)
            return Outcome(proc.returncode, proc.stdout, proc.stderr, False)
        except subprocess.TimeoutExpired as e:
            # Past decoding, a later stage may wait for the network: stopped here.
            return Outcome(None, e.stdout or b"", e.stderr or b"", True)


class Assertions(unittest.TestCase):
    def assert_fatal(self, outcome, text):
        """The run ended with exactly this fatal report as its last record."""
        self.assertFalse(outcome.timed_out, outcome.stderr)
        self.assertEqual(outcome.status, FATAL_STATUS, outcome.stderr)
        errors = outcome.messages("ERROR")
        self.assertTrue(errors, outcome.stderr)
        self.assertEqual(errors[-1], text, outcome.stderr)
        self.assertEqual(outcome.stdout, "")

    def assert_fatal_starts(self, outcome, prefix):
        self.assertFalse(outcome.timed_out, outcome.stderr)
        self.assertEqual(outcome.status, FATAL_STATUS, outcome.stderr)
        errors = outcome.messages("ERROR")
        self.assertTrue(errors and errors[-1].startswith(prefix), outcome.stderr)

    def assert_decoded(self, outcome, offer_text=GOOD, wrapped=False):
        """The offer was read as offer_text and decoded: the run went past it
        (and, unless run inside a shell wrapper, ended with a failure later)."""
        self.assertIn("Read offer: " + offer_text, outcome.messages("INFO"), outcome.stderr)
        for error in outcome.messages("ERROR"):
            self.assertFalse(error.startswith(DECODING_TEXTS), outcome.stderr)
        if not outcome.timed_out and not wrapped:
            self.assertNotEqual(outcome.status, 0, outcome.stderr)


class LineMode(Assertions):
    def test_accepted_line_endings_and_spaces(self):
        cases = {
            "LF": GOOD + "\n",
            "CR LF": GOOD + "\r\n",
            "no final line break": GOOD,
            "spaces before, inside and after": " " + GOOD[:10] + "  " + GOOD[10:] + " \r\n",
        }
        for name, stdin in cases.items():
            with self.subTest(name):
                self.assert_decoded(run_tool(BASE, stdin.encode()))

    def test_only_the_first_line_is_read(self):
        remainder = b"second line stays\n"
        # Through a pipe, and from a file: the shell's cat finds the rest.
        wrapper = '"$0" "$1"; echo "status $?"; cat'
        outcome = run_tool(BASE, GOOD.encode() + b"\n" + remainder, wrapper=wrapper)
        self.assert_decoded(outcome, wrapped=True)
        self.assertEqual(outcome.stdout, "status 1\n" + remainder.decode())
        with tempfile.TemporaryFile() as f:
            f.write(GOOD.encode() + b"\r\n" + remainder)
            f.seek(0)
            outcome = run_tool(BASE, f, wrapper=wrapper)
        self.assert_decoded(outcome, wrapped=True)
        self.assertEqual(outcome.stdout, "status 1\n" + remainder.decode())

    def test_fatal_texts(self):
        tab_inside = GOOD[:8] + "\t" + GOOD[9:]
        cases = [
            ("empty line", b"\n" + GOOD.encode() + b"\n",
             "Error parsing the offer!: EOF while parsing a value at line 1 column 0"),
            ("empty input", b"", "Error parsing the offer!: EOF while parsing a value at line 1 column 0"),
            ("not UTF-8", GOOD.encode() + b"\xe9\n", "Cannot read the offer!: stream did not contain valid UTF-8"),
            ("tab inside", (tab_inside + "\n").encode(), "base64 conversion error: invalid character 0x09 at offset 8"),
            ("unpadded", (GOOD.rstrip("=") + "\n").encode(), None),
            ("base64 of bytes that are not UTF-8", (b64(b'{"type":"offer","sdp":"\xff"}') + "\n").encode(),
             "base64 conversion error: invalid utf-8 sequence of 1 bytes from index 23"),
            ("type with a capital", (b64('{"type":"Offer","sdp":"s"}') + "\n").encode(),
             "Error parsing the offer!: unknown variant `Offer`, expected one of `offer`, `pranswer`, `answer`, "
             "`rollback`, `Unspecified`"),
            ("type twice", (b64('{"type":"offer","type":"offer","sdp":"s"}') + "\n").encode(),
             "Error parsing the offer!: duplicate field `type` at line 1 column 24"),
            ("array of the type alone", (b64('["offer"]') + "\n").encode(),
             "Error parsing the offer!: invalid length 1, expected RTCSessionDescription with 2 elements "
             "at line 1 column 9"),
        ]
        self.assertNotEqual(len(GOOD.rstrip("=")) % 4, 0, "the good offer needs padding for the unpadded case")
        for name, stdin, text in cases:
            with self.subTest(name):
                outcome = run_tool(BASE, stdin)
                if text is None:
                    self.assert_fatal_starts(outcome, "base64 conversion error: invalid length")
                else:
                    self.assert_fatal(outcome, text)

    def test_accepted_json_forms(self):
        forms = {
            "sdp before type": '{"sdp":"not an sdp!\\r\\n","type":"offer"}',
            "extra keys with nested values": '{"type":"offer","x":{"y":[1,null]},"sdp":"not an sdp!\\r\\n","z":[]}',
            "array form": '["offer","not an sdp!\\r\\n"]',
        }
        for name, form in forms.items():
            with self.subTest(name):
                self.assert_decoded(run_tool(BASE, (b64(form) + "\n").encode()), b64(form))

    def test_absent_standard_input_reads_as_empty(self):
        for name, kwargs in (("closed", {"close_stdin": True}), ("/dev/null", {"stdin": subprocess.DEVNULL})):
            with self.subTest(name):
                if "stdin" in kwargs:
                    outcome = run_tool(BASE, kwargs["stdin"])
                else:
                    outcome = run_tool(BASE, None, close_stdin=True)
                self.assert_fatal(outcome, "Error parsing the offer!: EOF while parsing a value at line 1 column 0")

    def test_default_filter_shows_only_the_fatal_report(self):
        outcome = run_tool(BASE, b"\n", log="")
        self.assertEqual(len(outcome.records()), 1, outcome.stderr)
        self.assert_fatal(outcome, "Error parsing the offer!: EOF while parsing a value at line 1 column 0")


class MultiLineMode(Assertions):
    def test_offer_split_over_lines_is_joined(self):
        pieces = [GOOD[i:i + 7] for i in range(0, len(GOOD), 7)]
        cases = {
            "CR LF, spaces at line ends, empty line": "\r\n".join(p + "  " for p in pieces) + "\r\n\r\n",
            "LF, end of input": "\n".join(pieces),
            "empty lines first": "\n\n" + "\n".join(pieces) + "\n\n",
            "one line then an empty one": GOOD + "\n\n",
        }
        for name, stdin in cases.items():
            with self.subTest(name):
                self.assert_decoded(run_tool(MULTI_LINE, stdin.encode()))

    def test_input_after_the_empty_line_stays_unread(self):
        wrapper = '"$0" "$1"; echo "status $?"; cat'
        stdin = GOOD[:20] + "\r\n" + GOOD[20:] + "\r\n\r\nnot part of it\n"
        outcome = run_tool(MULTI_LINE, stdin.encode(), wrapper=wrapper)
        self.assert_decoded(outcome, wrapped=True)
        self.assertEqual(outcome.stdout, "status 1\nnot part of it\n")

    def test_fatal_texts(self):
        cases = [
            ("not UTF-8", GOOD[:10].encode() + b"\n\xff\xfe\n\n",
             "Input not UTF-8: invalid utf-8 sequence of 1 bytes from index 11"),
            ("empty input", b"", "Error parsing the offer!: EOF while parsing a value at line 1 column 0"),
            ("only empty lines", b"\n\r\n  \n", "Error parsing the offer!: EOF while parsing a value at line 1 column 0"),
        ]
        for name, stdin, text in cases:
            with self.subTest(name):
                self.assert_fatal(run_tool(MULTI_LINE, stdin), text)


class InputBound(Assertions):
    """Offers are a few KiB; the input for one may take up to 1 MiB, read in
    blocks, and no more."""
    MIB = 1024 * 1024

    def test_input_past_one_mebibyte_is_refused_at_once(self):
        cases = [
            ("line mode", BASE, b"A" * self.MIB + b"\n", "Cannot read the offer!: the line exceeds 1 MiB"),
            ("line mode, no line feed ever", BASE, b"A" * (3 * self.MIB), "Cannot read the offer!: the line exceeds 1 MiB"),
            ("multi-line mode", MULTI_LINE, (b"A" * 76 + b"\n") * (self.MIB // 76) + b"\n",
             "Cannot read the offer!: the lines exceed 1 MiB"),
        ]
        for name, config, stdin, text in cases:
            with self.subTest(name):
                started = time.monotonic()
                outcome = run_tool(config, stdin)
                self.assert_fatal(outcome, text)
                self.assertLess(time.monotonic() - started, 10, "refused, but slowly")

    def test_the_offers_ice_password_is_masked_in_the_log(self):
        # The ICE password lets whoever reads the log answer the peer's
        # checks; the log shows the offer with it masked, the rest as sent.
        sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:Sup3rSecretIcePassword22\r\nnot an sdp!\r\n"
        offer = b64(json.dumps({"type": "offer", "sdp": sdp}, separators=(",", ":")))
        masked = b64(json.dumps({"type": "offer", "sdp": sdp.replace("Sup3rSecretIcePassword22", "***")},
                                separators=(",", ":")))
        outcome = run_tool(BASE, (offer + "\n").encode(), log="info")
        self.assert_decoded(outcome, masked)
        self.assertNotIn(offer, outcome.stderr)
        self.assertNotIn("Sup3rSecretIcePassword22", outcome.stderr)

    def test_long_offer_within_the_bound_is_read_whole(self):
        # A valid offer text of about 1 MB: padding inside the SDP string.
        offer_json = json.dumps({"type": "offer", "sdp": "not an sdp!\r\n" + "x" * 760000}, separators=(",", ":"))
        offer = b64(offer_json)
        self.assertLess(len(offer) + 1, self.MIB)
        for name, config, stdin in (
                ("line mode", BASE, offer + "\n"),
                ("multi-line mode", MULTI_LINE, "\n".join(offer[i:i + 76] for i in range(0, len(offer), 76)) + "\n\n")):
            with self.subTest(name):
                outcome = run_tool(config, stdin.encode(), log="info")
                self.assertIn("Read offer: " + offer, outcome.messages("INFO"), outcome.stderr[:300])


class PathChoice(Assertions):
    def test_unsupported_publish_type_reads_nothing(self):
        outcome = run_tool(BASE + 'Publish = true\nPublishType = "WS"\n', (GOOD + "\n").encode())
        self.assertIn("Unsupported PublishType: WS", outcome.messages("ERROR"), outcome.stderr)
        self.assert_fatal(outcome, "Error parsing the offer!: EOF while parsing a value at line 1 column 0")
        self.assertIn("Read offer: ", outcome.messages("INFO"))

    def test_console_unless_publish_is_true_with_a_type(self):
        cases = {
            "Publish absent, PublishType ws": BASE + 'PublishType = "ws"\n',
            "Publish false, PublishType ws": BASE + 'Publish = false\nPublishType = "ws"\n',
            "Publish true, PublishType absent": BASE + "Publish = true\n",
            "ConHost false": BASE + "ConHost = false\n",
        }
        for name, config in cases.items():
            with self.subTest(name):
                self.assert_decoded(run_tool(config, (GOOD + "\n").encode()))

    def test_psk_mode_leaves_the_console_plain(self):
        config = BASE + 'PeerAuthType = "PSK"\nPeerPSK = "never-shown"\nsTimeTolerance = 0\n'
        outcome = run_tool(config, (GOOD + "\n").encode())
        self.assert_decoded(outcome)
        self.assertNotIn("never-shown", outcome.stderr)


def aiortc_offer_text():
    """The offer text of a real offering peer (aiortc) with one data channel.
    Its candidate lines are dropped, so the tool has no address to probe."""
    from aiortc import RTCPeerConnection

    async def make():
        pc = RTCPeerConnection()
        pc.createDataChannel("data")
        await pc.setLocalDescription(await pc.createOffer())
        sdp = pc.localDescription.sdp
        await pc.close()
        return sdp

    sdp = asyncio.run(make())
    sdp = "".join(line + "\r\n" for line in sdp.split("\r\n") if line and not line.startswith("a=candidate"))
    return b64(json.dumps({"type": "offer", "sdp": sdp}, separators=(",", ":")))


def first_answer_line(config, stdin, limit_s=RUN_LIMIT_S):
    """Runs the tool until it has printed one line on standard output (or
    ended, or limit_s passed), then stops it. Returns the bytes printed."""
    with ConfigFile(config) as path, tempfile.TemporaryFile() as err:
        env = {k: v for k, v in os.environ.items() if not k.startswith("GRENLOW_LOG")}
        proc = subprocess.Popen([GRENLOW, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env)
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
            out = b""
            deadline = time.monotonic() + limit_s
            while b"\n" not in out and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
            return out
        finally:
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()


class ConsoleAnswer(Assertions):
    @classmethod
    def setUpClass(cls):
        cls.offer = aiortc_offer_text()

    def assert_answer_line(self, out):
        self.assertTrue(out.endswith(b"\n"), out)
        self.assertFalse(out.endswith(b"\r\n"), out)
        line = out[:-1].decode("ascii")
        self.assertRegex(line, r"^[A-Za-z0-9+/]+={0,2}$")
        answer_json = base64.b64decode(line, validate=True).decode("utf-8")
        answer = json.loads(answer_json)
        self.assertEqual(answer["type"], "answer")
        self.assertEqual(answer_json, json.dumps(answer, separators=(",", ":"), ensure_ascii=False),
                         "not the compact form with type first")
        self.assertTrue(answer_json.startswith('{"type":"answer","sdp":"v=0\\r\\n'), answer_json[:40])

    def test_answer_is_one_base64_line(self):
        for name, config, stdin in (
            ("line mode", BASE, self.offer + "\r\n"),
            ("multi-line mode", MULTI_LINE, "\n".join(self.offer[i:i + 64] for i in range(0, len(self.offer), 64)) + "\n\n"),
            ("PSK mode set, console stays plain", BASE + 'PeerAuthType = "PSK"\nPeerPSK = "k"\n', self.offer + "\n"),
        ):
            with self.subTest(name):
                self.assert_answer_line(first_answer_line(config, stdin.encode()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
