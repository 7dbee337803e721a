#!/usr/bin/python3
"""grenlow-relay out of file descriptors: accept errors pause the accepts
and are logged once per interval, instead of spinning a core silently; once
descriptors are free again the relay serves.

Not run in sanitizer builds (tests/CMakeLists.txt): UndefinedBehaviorSanitizer
checks an error's type through a pipe of its own, which it cannot open with
every descriptor taken, so it reports a false "invalid vptr" and aborts.
"""

import asyncio
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_relay as tr  # noqa: E402
from test_relay_exposed import Exposed, cpu_seconds, source  # noqa: E402


class OutOfDescriptors(Exposed):
    def test_accept_errors_pause_instead_of_spinning(self):
        relay, port = self.start_relay()
        pid = relay.popen.pid
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=48:48"], check=True, timeout=10)
        held = []
        try:
            # 8 addresses, 10 each: past the descriptors, below every per-address cap.
            for i in range(80):
                sock = socket.socket()
                sock.setblocking(False)
                sock.bind((source(10 + i // 10), 0))
                sock.connect_ex(("127.0.0.1", port))
                held.append(sock)
            time.sleep(0.5)
            before = cpu_seconds(pid)
            time.sleep(2.0)
            used = cpu_seconds(pid) - before
            self.assertLess(used, 0.5, "the accept loop spins")
            relay.wait_log(r"accepting connections: Too many open files; pausing", 5)
            with relay.lock:
                lines = sum("accepting connections" in line for line in relay.stderr)
            self.assertLessEqual(lines, 2, relay.log_text())
        finally:
            for sock in held:
                sock.close()

        async def served():  # the relay takes connections again once descriptors are free
            async with tr.answerer_connect(f"ws://127.0.0.1:{port}/back"):
                return True
        self.assertTrue(asyncio.run(asyncio.wait_for(served(), 15)))



if __name__ == "__main__":
    unittest.main()
