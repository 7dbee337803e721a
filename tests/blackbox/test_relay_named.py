#!/usr/bin/python3
"""grenlow-relay pairing named connections (the Grenlow-Session header on
both of a grenlow's connections), on loopback with scripted answerers: offers
go at once to waiting named intakes, several handshakes run in parallel on a
path, each answer reaches the offerer whose offer its intake received, an
intake that closes without an answer ends its offerer's wait at once, a
malformed name is refused, and connections without a name keep the timing
rule.

GRENLOW_RELAY_BIN names the relay (or GRENLOW_BIN, beside which it is built).
"""

import asyncio
import os
import secrets
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_relay as tr  # noqa: E402
from test_relay_exposed import Exposed, raw_exchange, status_of, upgrade_request  # noqa: E402

websockets = tr.websockets


def named(url, session):
    return websockets.connect(url, extra_headers=[("Authorization", tr.basic_authorization(tr.USER, tr.PASSWORD)),
                                                  ("Grenlow-Session", session)],
                              max_size=None, open_timeout=10, close_timeout=2)


class Named(Exposed):
    def test_parallel_handshakes_each_answer_to_its_own_offerer(self):
        _, port = self.start_relay(settle_ms=5000)  # the timing rule would hand nothing for 5 s
        url = f"ws://127.0.0.1:{port}/named"
        names = [secrets.token_hex(16) for _ in range(3)]

        async def run():
            intakes = [await named(url, name).__aenter__() for name in names]
            offerers = [await tr.offerer_connect(url).__aenter__() for _ in names]
            try:
                for i, offerer in enumerate(offerers):
                    await offerer.send(f"offer-{i}")
                # Every intake holds an offer before any answer: in parallel, no settle wait.
                got = await asyncio.wait_for(asyncio.gather(*(intake.recv() for intake in intakes)), 2)
                self.assertEqual(sorted(got), ["offer-0", "offer-1", "offer-2"])
                by_offer = {offer: names[i] for i, offer in enumerate(got)}
                # Answers in reverse order, each from a publishing connection of its intake's name.
                for i in reversed(range(3)):
                    async with named(url, by_offer[f"offer-{i}"]) as publisher:
                        await publisher.send(f"answer-{i}")
                        self.assertEqual((await tr.closed_with(publisher, 5))[0], 1000)
                answers = [await asyncio.wait_for(offerer.recv(), 5) for offerer in offerers]
                return answers
            finally:
                for ws in intakes + offerers:
                    await ws.close()

        self.assertEqual(asyncio.run(run()), ["answer-0", "answer-1", "answer-2"])

    def test_an_intake_that_closes_refusing_the_offer_refuses_at_once(self):
        """grenlow closes a named intake with 4001 when it refuses the offer
        (a wrong key): the offerer learns it at once."""
        relay, port = self.start_relay()
        url = f"ws://127.0.0.1:{port}/refuse"

        async def run():
            name = secrets.token_hex(16)
            async with tr.offerer_connect(url) as offerer:
                async with named(url, name) as intake:
                    await offerer.send("offer with a wrong key")
                    self.assertEqual(await asyncio.wait_for(intake.recv(), 2), "offer with a wrong key")
                    await intake.close(code=4001, reason="answerer refused the offer")
                code, reason, seconds = await tr.closed_with(offerer, 5)
            # An answer under another name reaches nobody.
            async with named(url, secrets.token_hex(16)) as stranger:
                await stranger.send("answer")
                stray = (await tr.closed_with(stranger, 5))[:2]
            return (code, reason), stray

        refused, stray = asyncio.run(run())
        self.assertEqual(refused, (4001, "answerer refused the offer"))
        self.assertEqual(stray, (1008, "no offer in flight on this path"))

    def test_an_intake_that_closes_after_reading_leaves_the_answer_to_its_publisher(self):
        """grenlow closes its intake once it has read the offer and answers on a
        new connection of the same name: the offer waits for that answer."""
        _, port = self.start_relay()
        url = f"ws://127.0.0.1:{port}/closing"
        name = secrets.token_hex(16)

        async def run():
            async with tr.offerer_connect(url) as offerer:
                async with named(url, name) as intake:
                    await offerer.send("offer")
                    self.assertEqual(await asyncio.wait_for(intake.recv(), 2), "offer")
                await asyncio.sleep(0.5)  # gathering, between the two connections
                async with named(url, name) as publisher:
                    await publisher.send("answer")
                    self.assertEqual((await tr.closed_with(publisher, 5))[0], 1000)
                return await asyncio.wait_for(offerer.recv(), 5)

        self.assertEqual(asyncio.run(run()), "answer")

    def test_a_late_named_answer_is_dropped(self):
        _, port = self.start_relay(in_flight_seconds=1)
        url = f"ws://127.0.0.1:{port}/late"
        name = secrets.token_hex(16)

        async def run():
            async with named(url, name) as intake, tr.offerer_connect(url) as offerer:
                await offerer.send("offer")
                self.assertEqual(await asyncio.wait_for(intake.recv(), 2), "offer")
                self.assertEqual((await tr.closed_with(offerer, 5))[:2], (1013, "no answer in time"))
                async with named(url, name) as publisher:
                    await publisher.send("answer")
                    return (await tr.closed_with(publisher, 5))[:2]

        self.assertEqual(asyncio.run(run()), (1008, "answer came too late"))

    def test_malformed_names_are_refused(self):
        _, port = self.start_relay()
        authorization = tr.basic_authorization(tr.USER, tr.PASSWORD)
        for value in ["", "abc", "0" * 31, "0" * 33, "A" * 32, "g" * 32, "0123456789abcdef0123456789abcde "]:
            with self.subTest(value=value):
                request = upgrade_request("/p", authorization).replace(
                    b"\r\n\r\n", f"\r\nGrenlow-Session: {value}\r\n\r\n".encode("latin-1"))
                self.assertEqual(status_of(raw_exchange(port, request))[0], 400)


if __name__ == "__main__":
    unittest.main()
