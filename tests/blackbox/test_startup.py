"""Start-up of the real binary: command line, configuration file, logging."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from grenlow_run import GRENLOW, RECORD, SANITIZED, ConfigFile, run  # noqa: E402

MINIMAL = 'Type = "UDP"\nWebRTCMode = "Accept"\nICEServers = []\n'
BANNER_FIRST = "Check utility name: src\\bin\\grenlow\n"


class CommandLine(unittest.TestCase):
    def test_wrong_argument_count_prints_banner_and_exits_2(self):
        for args, count in (([], 1), (["a.toml", "b.toml"], 3)):
            with self.subTest(args=args):
                r = run(args, env={"GRENLOW_LOG": "info"})
                self.assertEqual(r.status, 2)
                self.assertTrue(r.stdout.startswith(BANNER_FIRST), r.stdout)
                self.assertIn("Expecting exactly one argument, the TOML file with connection parameters.\n", r.stdout)
                self.assertIn("\nMTU: 2040\n", r.stdout)
                self.assertTrue(r.stdout.endswith("\n"))
                self.assertIn(f"Arguments received: {count}", r.records()[0])

    def test_banner_order_and_version_block(self):
        lines = run([]).stdout.splitlines()
        self.assertEqual(lines[0], "Check utility name: src\\bin\\grenlow")
        self.assertTrue(lines[2].startswith("grenlow "), lines)
        self.assertTrue(lines[3].startswith("revision "), lines)
        self.assertEqual(lines[5], "MTU: 2040")
        self.assertGreater(len(lines), 6, "licence notice missing")

    def test_default_filter_writes_no_info_records(self):
        r = run([])
        self.assertEqual(r.stderr, "")

    def test_argument_that_is_not_utf8_is_fatal(self):
        r = run([b"bad\xff.toml"])
        self.assertNotEqual(r.status, 0)
        self.assertEqual(len(r.records()), 1, r.stderr)
        self.assertIn("ERROR", r.records()[0])
        self.assertEqual(r.stdout, "")


class ConfigurationFile(unittest.TestCase):
    def test_missing_file_is_one_error_record_and_status_1(self):
        r = run(["/nonexistent/grenlow.toml"])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.records()), 1, r.stderr)
        self.assertRegex(r.records()[0], r"ERROR osprel\] No such file or directory \(os error 2\)$")

    def test_path_that_cannot_be_read_is_one_error_record_and_status_1(self):
        # Each opens and then fails to read (or never ends): the same record
        # as a missing file, never an abort.
        with tempfile.TemporaryDirectory() as directory:
            cases = [
                ("directory", directory, r"Is a directory \(os error 21\)"),
                ("read fails after open", "/proc/self/mem", r"Input/output error \(os error 5\)"),
                ("endless device", "/dev/zero", r"File too large \(os error 27\)"),
            ]
            for name, path, message in cases:
                with self.subTest(name):
                    r = run([path])
                    self.assertEqual(r.status, 1, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(len(r.records()), 1, r.stderr)
                    self.assertRegex(r.records()[0], r"ERROR osprel\] " + message + "$")

    def test_fifo_is_read_until_its_writer_closes(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "grenlow.toml")
            os.mkfifo(path)
            for name, parts, status, expected in (
                    ("written in two parts", [b'Type = "UDP"\n', b'WebRTCMode = "Offer"\nICEServers = []\n'], 0,
                     "Unsupported WebRTC Mode: Offer. Probably the WRONG TOOL.\n"),
                    ("closed before a full line", [b'Type = "UD'], 1, "")):
                with self.subTest(name):
                    env = {k: v for k, v in os.environ.items() if not k.startswith("GRENLOW_LOG")}
                    proc = subprocess.Popen([GRENLOW, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            stdin=subprocess.DEVNULL, env=env)
                    with open(path, "wb", buffering=0) as fifo:
                        for part in parts:
                            fifo.write(part)
                            time.sleep(0.05)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, status, err)
                    self.assertEqual(out.decode(), expected)
                    if status:
                        self.assertIn("TOML parse error", err.decode())

    def test_file_that_is_not_utf8_is_status_1(self):
        with ConfigFile(b'Type = "UDP\xff"\nWebRTCMode = "Accept"\nICEServers = []\n') as path:
            r = run([path])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"ERROR osprel\] stream did not contain valid UTF-8\n$")

    def test_byte_order_mark_is_skipped(self):
        with ConfigFile(b"\xef\xbb\xbf" + b'Type = "UDP"\nWebRTCMode = "Offer"\nICEServers = []\n') as path:
            r = run([path])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "Unsupported WebRTC Mode: Offer. Probably the WRONG TOOL.\n")

    def test_loading_errors_are_fatal_with_their_exact_texts(self):
        cases = [
            ("missing Type", 'WebRTCMode = "Accept"\nICEServers = []\n', "missing field `Type`"),
            ("type in lower case", 'type = "UDP"\nWebRTCMode = "Accept"\nICEServers = []\n',
             "missing field `Type`"),
            ("Port as integer", MINIMAL + "Port = 5000\n",
             "invalid type: integer `5000`, expected a string for key `Port` at line 4 column 8"),
            ("negative count", MINIMAL + "TimeoutCountMax = -1\n",
             "invalid value: integer `-1`, expected u64 for key `TimeoutCountMax`"),
            ("float count", MINIMAL + "TimeoutCountMax = 2.0\n",
             "invalid type: floating point `2.0`, expected u64"),
            ("three cores", MINIMAL + "PinnedCores = [0, 1, 2]\n",
             "invalid length 3, expected an array of length 4"),
            ("string nsTimeout", MINIMAL + 'nsTimeout = "1"\n', 'invalid type: string "1", expected u64'),
            ("Urls spelling", 'Type = "UDP"\nWebRTCMode = "Accept"\nICEServers = [{ Urls = ["stun:x"] }]\n',
             "missing field `URLs`"),
            ("duplicate key", MINIMAL + 'Type = "UDP"\n', "TOML parse error at line 4"),
            ("servers twice", MINIMAL + '[[ICEServers]]\nURLs = []\n', "TOML parse error"),
            # C functions would read the address only up to the NUL.
            ("address with a NUL", MINIMAL + 'Address = "127.0.0.1\\u0000junk"\n',
             'invalid value: string "127.0.0.1\\x00junk", expected a string without NUL for key `Address`'),
            # Inputs on which the TOML reader itself would misbehave.
            ("character the reader cannot test", b"\xef\xbb\xbb",
             "TOML parse error at line 1 column 1: unexpected character U+FEFB outside a string or comment"),
            ("table header without a key", "[=",
             "TOML parse error at line 1 column 2: expected bare key starting character or string delimiter, "
             "saw '='"),
        ]
        for name, text, expected in cases:
            with self.subTest(name), ConfigFile(text) as path:
                r = run([path], stdin=b"never read\n")
                self.assertNotEqual(r.status, 0)
                self.assertEqual(r.stdout, "")
                records = r.records()
                self.assertEqual(len(records), 1, r.stderr)
                self.assertIn(expected, records[0])

    def test_five_cores_load(self):
        with ConfigFile('Type = "UDP"\nWebRTCMode = "x"\nICEServers = []\nPinnedCores = [0, 1, 2, 3, 4]\n') as path:
            r = run([path])
        self.assertEqual(r.status, 0, r.stderr)


class WebRTCMode(unittest.TestCase):
    def test_mode_other_than_accept_is_refused_before_the_offer(self):
        text = 'Type = "UDP"\nWebRTCMode = "accept"\nICEServers = []\n'
        with ConfigFile(text) as path:
            r = run([path], stdin=b"eyJ0eXBlIjoib2ZmZXIiLCJzZHAiOiIifQ==\n", env={"GRENLOW_LOG": "info"})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, "Unsupported WebRTC Mode: accept. Probably the WRONG TOOL.\n")
        self.assertNotIn("Read offer", r.stderr)
        self.assertIn("Configuration: type: UDP", r.stderr)


class Logging(unittest.TestCase):
    SECRETS = ["psk-Secret-1", "user-Secret-2", "pass-Secret-3", "cred-Secret-4", "cred-Secret-5"]

    def config_with_secrets(self):
        return ('Type = "UDP"\nWebRTCMode = "Accept"\nAddress = "127.0.0.1"\nPort = "9"\n'
                f'PeerAuthType = "PSK"\nPeerPSK = "{self.SECRETS[0]}"\nPublishAuthUser = "{self.SECRETS[1]}"\n'
                f'PublishAuthPass = "{self.SECRETS[2]}"\n'
                f'[[ICEServers]]\nURLs = ["turn:127.0.0.1:3478"]\nUsername = "u"\nCredential = "{self.SECRETS[3]}"\n'
                f'[[ICEServers]]\nURLs = ["stun:127.0.0.1"]\nCredential = "{self.SECRETS[4]}"\n')

    def test_records_follow_the_format(self):
        with ConfigFile(self.config_with_secrets()) as path:
            r = run([path], env={"GRENLOW_LOG": "trace"})
        lines = r.stderr.splitlines()
        self.assertGreater(len(lines), 3)
        for line in lines:
            with self.subTest(line=line):
                self.assertTrue(RECORD.match(line) or line.startswith("    "), line)
        self.assertTrue(any(line.startswith("    ") for line in lines), "the configuration spans several lines")
        self.assertRegex(r.stderr, r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  osprel\] Reading from: ")

    def test_no_secret_reaches_standard_error_at_the_most_verbose_filter(self):
        with ConfigFile(self.config_with_secrets()) as path:
            r = run([path], env={"GRENLOW_LOG": "trace", "GRENLOW_LOG_STYLE": "always"})
        self.assertIn("PeerPSK", r.stderr)
        for secret in self.SECRETS:
            self.assertNotIn(secret, r.stderr + r.stdout)

    def test_colour_only_when_asked_or_on_a_terminal(self):
        r = run([], env={"GRENLOW_LOG": "info", "GRENLOW_LOG_STYLE": "always"})
        self.assertIn("\x1b[", r.stderr)
        r = run([], env={"GRENLOW_LOG": "info"})
        self.assertNotIn("\x1b[", r.stderr)


class Allocator(unittest.TestCase):
    @unittest.skipIf(SANITIZED, "sanitizer builds keep the sanitizer's allocator")
    def test_mimalloc_serves_malloc_and_operator_new(self):
        r = run([], env={"GRENLOW_ALLOCATOR_REPORT": "1"})
        self.assertRegex(r.stderr, r"allocator: mimalloc \d+, malloc yes, operator new yes")


if __name__ == "__main__":
    unittest.main(verbosity=2)
