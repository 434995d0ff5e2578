#!/usr/bin/python3
"""depthpane-relay end to end, as a separate process on loopback ports chosen
at run time: the live market, LULD bands, the API key check, wss with a
throwaway CA, the QUIC endpoint's options, the firehose, bad input and --help.

Environment: DEPTHPANE_RELAY (the program), DEPTHPANE_MAKE_TEST_CERTS (the
certificate script). Needs Debian's python3-websockets and python3-msgpack.
"""

import asyncio
import json
import os
import re
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import msgpack
import websockets

RELAY = os.environ["DEPTHPANE_RELAY"]
MAKE_CERTS = os.environ["DEPTHPANE_MAKE_TEST_CERTS"]
DEADLINE = 10.0


class Relay:
    """The relay as a child process; its log lines are collected."""

    def __init__(self, *args, env=None):
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.update(env or {})
        self.process = subprocess.Popen(
            [RELAY, "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=full_env,
        )
        self.lines = []
        self._listening = threading.Event()
        self.port = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._listening.wait(DEADLINE):
            self.stop()
            raise RuntimeError("relay did not start:\n" + self.output())

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            match = re.search(r"listening on wss?://127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                self._listening.set()
        self._listening.set()

    def output(self):
        return "".join(self.lines)

    def wait_for_output(self, pattern):
        """The output once it matches `pattern` (lines after the first
        'listening on' one may still be on their way)."""
        deadline = time.monotonic() + DEADLINE
        while not re.search(pattern, self.output()) and time.monotonic() < deadline:
            threading.Event().wait(0.02)
        return self.output()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(DEADLINE)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        self._reader.join(DEADLINE)
        self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        # Sanitizer builds report through the program's output.
        for alarm in ("Sanitizer", "runtime error:"):
            if alarm in self.output():
                raise AssertionError("relay reported a fault:\n" + self.output())


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE * 3))


async def subscribe(ws, symbol):
    await ws.send(json.dumps({"action": "subscribe", "symbol": symbol}, separators=(",", ":")))


class RelaySmokeTest(unittest.TestCase):
    def test_market_and_luld_feeds(self):
        with Relay("--seed", "3", "--rate", "5000", "--ping-interval-ms", "50",
                   "--luld-interval-ms", "50") as relay:
            async def l2():
                async with websockets.connect(f"ws://127.0.0.1:{relay.port}/api/ws/l2") as ws:
                    await subscribe(ws, "AAPL")
                    status = json.loads(await ws.recv())
                    self.assertEqual(status["type"], "Status")
                    kinds, seqs, pings = {}, [], 0
                    while not ({"snapshot", "contract_info", "depth", "trade", "rt_volume"}
                               <= kinds.keys() and pings >= 1):
                        frame = await ws.recv()
                        if isinstance(frame, str):
                            self.assertEqual(json.loads(frame), {"type": "Ping"})
                            pings += 1
                            await ws.send('{"action":"pong"}')
                            continue
                        message = msgpack.unpackb(frame, raw=False)
                        seqs.append(message["seq"])
                        kinds.setdefault(message["type"], message)
                    self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
                    snapshot = kinds["snapshot"]
                    for side in ("bids", "asks"):
                        prices = {entry["price"] for entry in snapshot[side]}
                        self.assertTrue(25 <= len(prices) <= 40, prices)
                    best_bid = max(e["price"] for e in snapshot["bids"])
                    best_ask = min(e["price"] for e in snapshot["asks"])
                    self.assertLess(best_bid, best_ask)
                    self.assertEqual(kinds["contract_info"]["long_name"], "Apple Inc")
                    depth = kinds["depth"]
                    self.assertEqual(set(depth), {"seq", "type", "symbol", "position",
                                                  "operation", "side", "price", "size",
                                                  "exchange"})
                    self.assertIn(depth["side"], ("bid", "ask"))
                    self.assertGreater(kinds["rt_volume"]["total_volume"], 0)

            async def luld():
                async with websockets.connect(f"ws://127.0.0.1:{relay.port}/api/ws/luld") as ws:
                    await subscribe(ws, "AAPL")
                    bands, pings = [], 0
                    while len(bands) < 2 or pings < 1:
                        message = json.loads(await ws.recv())
                        if message["type"] == "Ping":
                            pings += 1
                            await ws.send('{"action":"pong"}')
                        else:
                            self.assertEqual(message["type"], "Luld")
                            bands.append(message["data"])
                    for band in bands:
                        self.assertEqual(set(band), {"symbol", "limit_up", "limit_down",
                                                     "indicator"})
                        self.assertLess(band["limit_down"], band["limit_up"])

            async def both():
                await asyncio.gather(l2(), luld())

            run(both())
        self.assertIn("L2 connection 0: subscribe to \"AAPL\"", relay.output())
        self.assertIn("LULD connection 0: subscribe to \"AAPL\"", relay.output())

    def test_api_key_is_required_and_never_logged(self):
        key = "k3y-that-must-stay-secret"
        with Relay(env={"DEPTHPANE_RELAY_API_KEY": key}) as relay:
            async def attempt(query):
                url = f"ws://127.0.0.1:{relay.port}/api/ws/l2{query}"
                try:
                    async with websockets.connect(url) as ws:
                        await subscribe(ws, "MSFT")
                        await ws.recv()  # Status
                        return msgpack.unpackb(await ws.recv(), raw=False)["type"]
                except websockets.exceptions.InvalidStatusCode as refused:
                    return refused.status_code

            self.assertEqual(run(attempt("")), 401)
            self.assertEqual(run(attempt("?api_key=wrong")), 401)
            self.assertEqual(run(attempt(f"?api_key={key}")), "snapshot")
        self.assertIn("missing or wrong API key", relay.output())
        self.assertNotIn(key, relay.output())
        self.assertNotIn("wrong", relay.output().replace("missing or wrong API key", ""))

    def test_tls_with_a_throwaway_ca(self):
        with tempfile.TemporaryDirectory() as certs:
            subprocess.run([MAKE_CERTS, certs], check=True, capture_output=True)
            with Relay("--tls-cert", os.path.join(certs, "server.pem"),
                       "--tls-key", os.path.join(certs, "server.key"),
                       "--api-key", "tls-key") as relay:
                self.assertIn(f"listening on wss://127.0.0.1:{relay.port}", relay.output())
                trusted = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))

                async def secure(host):
                    url = f"wss://{host}:{relay.port}/api/ws/luld?api_key=tls-key"
                    async with websockets.connect(url, ssl=trusted) as ws:
                        await subscribe(ws, "SPY")
                        return json.loads(await ws.recv())["type"]

                self.assertEqual(run(secure("127.0.0.1")), "Luld")
                self.assertEqual(run(secure("localhost")), "Luld")

                async def untrusted():
                    url = f"wss://127.0.0.1:{relay.port}/api/ws/l2?api_key=tls-key"
                    async with websockets.connect(url, ssl=ssl.create_default_context()):
                        pass

                with self.assertRaises(ssl.SSLCertVerificationError):
                    run(untrusted())

    def test_quic_endpoint_options(self):
        with tempfile.TemporaryDirectory() as certs:
            subprocess.run([MAKE_CERTS, certs], check=True, capture_output=True)
            pem, key = os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")
            with Relay("--quic-cert", pem, "--quic-key", key, "--quic-port", "0",
                       "--quic-delivery", "datagram") as relay:
                quic_line = (r"listening on quic://127\.0\.0\.1:\d+ "
                             r"\(L2 over QUIC, datagram delivery\)")
                self.assertRegex(relay.wait_for_output(quic_line), quic_line)
                self.assertIn(f"listening on ws://127.0.0.1:{relay.port}", relay.output())
            alone = subprocess.run([RELAY, "--port", "0", "--quic-cert", pem],
                                   capture_output=True, text=True)
            self.assertNotEqual(alone.returncode, 0)
            self.assertIn("--quic-key", alone.stdout + alone.stderr)
            unknown = subprocess.run([RELAY, "--port", "0", "--quic-cert", pem, "--quic-key", key,
                                      "--quic-delivery", "pigeon"], capture_output=True, text=True)
            self.assertNotEqual(unknown.returncode, 0)

    def test_firehose_counts_and_reports(self):
        count = 30000
        with Relay("--firehose", str(count)) as relay:
            async def drain():
                async with websockets.connect(f"ws://127.0.0.1:{relay.port}/api/ws/l2") as ws:
                    await subscribe(ws, "AAPL")
                    first = msgpack.unpackb(await ws.recv(), raw=False)
                    self.assertEqual(first["type"], "snapshot")
                    last = first["seq"]
                    for _ in range(count):
                        message = msgpack.unpackb(await ws.recv(), raw=False)
                        self.assertEqual(message["type"], "depth")
                        self.assertEqual(message["seq"], last + 1)
                        last = message["seq"]
                    with self.assertRaises(asyncio.TimeoutError):  # quiet after the count
                        await asyncio.wait_for(ws.recv(), 0.2)

            run(drain())
            for _ in range(100):
                if "firehose sent" in relay.output():
                    break
                threading.Event().wait(0.05)
        self.assertRegex(relay.output(),
                         rf"firehose sent {count} depth messages in [\d.]+ s, \d+ messages/s")

    def test_bad_input_is_logged_and_survived(self):
        with Relay("--max-message-bytes", "1000", "--rate", "100") as relay:
            async def abuse():
                async with websockets.connect(f"ws://127.0.0.1:{relay.port}/api/ws/l2") as ws:
                    await ws.send("{broken")
                    await ws.send('{"action":"moonwalk"}')
                    await ws.send("x" * 50000)
                    await ws.send(b"\x00\x01")
                    await subscribe(ws, "AAPL")
                    await ws.recv()
                    return msgpack.unpackb(await ws.recv(), raw=False)["type"]

            self.assertEqual(run(abuse()), "snapshot")
            self.assertIsNone(relay.process.poll())
        self.assertEqual(relay.process.returncode, 0)
        for expected in ("not JSON", "unknown action \"moonwalk\"", "over the limit of 1000",
                         "ignoring a binary message"):
            self.assertIn(expected, relay.output())

    def test_scenario_file_and_help(self):
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as script:
            script.write('{"connection":0}\n{"reject":503}\n')
        try:
            with Relay("--scenario", script.name) as relay:
                async def twice():
                    url = f"ws://127.0.0.1:{relay.port}/api/ws/l2"
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                        async with websockets.connect(url):
                            pass
                    self.assertEqual(refused.exception.status_code, 503)
                    async with websockets.connect(url) as ws:  # unscripted: the market
                        await subscribe(ws, "AAPL")
                        return json.loads(await ws.recv())["type"]

                self.assertEqual(run(twice()), "Status")
        finally:
            os.unlink(script.name)

        bad = subprocess.run([RELAY, "--scenario", "/dev/null", "--port", "0",
                              "--tls-cert", "/nonexistent"], capture_output=True, text=True)
        self.assertNotEqual(bad.returncode, 0)

        help_text = subprocess.run([RELAY, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        for option in ("--address", "--port", "--api-key", "--tls-cert", "--tls-key", "--seed",
                       "--rate", "--ping-interval-ms", "--luld-interval-ms", "--scenario",
                       "--firehose", "--firehose-batch-bytes", "--max-message-bytes",
                       "--quic-cert", "--quic-key", "--quic-port", "--quic-delivery", "--help"):
            self.assertIn(option, help_text)


if __name__ == "__main__":
    unittest.main()
