"""Helpers for black-box tests: run the real grenlow binary with real files."""
import json
import os
import re
import subprocess
import tempfile

GRENLOW = os.environ.get("GRENLOW_BIN", "grenlow")
SANITIZED = bool(os.environ.get("GRENLOW_SANITIZED"))

# [2026-12-14T05:49:31Z INFO  osprel] message
RECORD = re.compile(r"^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (TRACE|DEBUG|INFO |WARN |ERROR) [a-z]+\] ")


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")

    def records(self):
        """Log records: lines that start a record (continuations excluded)."""
        return [line for line in self.stderr.splitlines() if RECORD.match(line)]


def run(args, stdin=b"", env=None, timeout=30):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("GRENLOW_LOG")}
    full_env.update(env or {})
    proc = subprocess.run([GRENLOW] + list(args), input=stdin, capture_output=True,
                          env=full_env, timeout=timeout)
    return Result(proc)


class ConfigFile:
    """A configuration file in a temporary directory, removed afterwards."""

    def __init__(self, content):
        self._dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self._dir.name, "grenlow.toml")
        data = content.encode("utf-8") if isinstance(content, str) else content
        with open(self.path, "wb") as f:
            f.write(data)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        self._dir.cleanup()


def toml_lines(values):
    """`key = value` lines for a configuration; keys given as None are left
    out. Strings (and lists) are written in JSON form, which TOML reads as
    basic strings with the same escapes."""
    lines = []
    for key, value in values.items():
        if value is None:
            continue
        if isinstance(value, bool):
            lines.append(f"{key} = {'true' if value else 'false'}")
        elif isinstance(value, int):
            lines.append(f"{key} = {value}")
        else:
            lines.append(f"{key} = {json.dumps(value, ensure_ascii=False)}")
    return lines
