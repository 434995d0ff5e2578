#!/usr/bin/python3
"""Fault campaign: depthpane-headless against a depthpane-relay that is
killed and restarted, misbehaves and floods, while symbol switches,
disconnects and depth changes are sent. Everything runs as separate processes
on loopback; one seed decides every choice.

    soak.py --headless PATH --relay PATH --seed N (--cycles N | --seconds S)
            [--reconnect-ms MS] [--default-delay-checks K] [--no-rss-check]
            [--memory-every N [--anon-growth-kb KB]]

A cycle kills the relay with SIGKILL, maybe sends commands while it is down,
and restarts it on the same port with one of these behaviours for its first
connection: the live market; a market cut off in the middle of a frame
(then reset); upgrade requests that are never answered; HTTP 401 (wrong key);
a firehose burst. After every step the driver checks what a user would see:

- once a `connect` is answered, every depth-update, trade-update and
  company-info belongs to that symbol (symbols are picked so that their price
  ranges do not overlap); once a `disconnect` is answered, none arrives;
- after the relay comes back healthy, the feed is subscribed again within the
  reconnect delay (plus a small allowance for the processes themselves);
- while streaming, open file descriptors and threads are back at their base
  line; resident memory stops growing after warm-up;
- the API key never appears in a log line;
- every command is answered within a few seconds; the program never dies,
  and at the end it exits cleanly (status 0, no sanitizer report).

The WebSocket reconnect pause is shortened through depthpane-headless's
DEPTHPANE_TEST_WS_RECONNECT_MS testing knob; --default-delay-checks measures
the unshortened pause (5.0 s) with a second headless process.
--memory-every N prints resident memory, its file-backed part and anonymous
memory (from smaps_rollup) at cycle 0 and every N cycles (at the first
cycle from there that ends streaming: a hang or a refusal does not), and
lists them again at the end: code of the program and its libraries paged in
late counts in the resident figure but not in the anonymous one. With
--anon-growth-kb KB, anonymous memory may grow by at most KB from the first
sample at or after a tenth of the cycles (the warm-up) to the last one.

Exits 0 when every check passed; prints the figures either way. Needs
Debian's python3-websockets and python3-msgpack (use /usr/bin/python3).
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import msgpack
import websockets

COMMAND_DEADLINE = 5.0
START_DEADLINE = 20.0
# Time the processes themselves may take on top of the reconnect delay: the
# relay's start-up line, the TCP connection, the upgrade and the log line.
RESUME_ALLOWANCE = 0.5
# Prices of one symbol's book stay within this fraction of its opening mid.
PRICE_BAND = 0.12
CANDIDATE_SYMBOLS = [
    "AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "SPY", "ABAT", "QQQ", "IBM", "KO", "F", "GE",
    "XOM", "PFE", "T", "INTC", "AMD", "BA", "DIS", "NFLX", "ORCL", "CSCO", "WMT", "JPM",
]
FAULTS = ["healthy", "cut", "silent", "unauthorized", "firehose"]
FAULT_WEIGHTS = [30, 20, 15, 15, 20]
SANITIZER_ALARMS = ("Sanitizer", "runtime error:", "LeakSanitizer")


class CheckFailed(Exception):
    pass


class Lines:
    """Lines of one pipe with their arrival times, read by a thread."""

    def __init__(self, pipe, on_line=None, keep_chars=None):
        self.items = []
        self._keep_chars = keep_chars
        self.closed = False
        self._cond = threading.Condition()
        self._on_line = on_line
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in pipe:
            line = raw.rstrip("\n")
            with self._cond:
                if self._on_line:
                    self._on_line(line)
                self.items.append((time.monotonic(), line[:self._keep_chars]))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def count(self):
        with self._cond:
            return len(self.items)

    def wait_for(self, pattern, start=0, deadline=COMMAND_DEADLINE):
        """Index, time and match of the first line from `start` matching `pattern`."""
        regex = re.compile(pattern)
        end = time.monotonic() + deadline
        index = start
        with self._cond:
            while True:
                while index < len(self.items):
                    at, line = self.items[index]
                    match = regex.search(line)
                    if match:
                        return index, at, match
                    index += 1
                remaining = end - time.monotonic()
                if remaining <= 0 or self.closed:
                    return None
                self._cond.wait(remaining)

    def join(self, timeout):
        self._thread.join(timeout)


class Relay:
    def __init__(self, path, port, seed, work, rate):
        self.path, self.port, self.seed, self.work, self.rate = path, port, seed, work, rate
        self.process = None
        self.log = None
        self.started_at = None

    def start(self, scenario=None, api_key=None):
        args = [self.path, "--address", "127.0.0.1", "--port", str(self.port), "--seed",
                str(self.seed), "--rate", str(self.rate), "--ping-interval-ms", "1000"]
        if scenario is not None:
            path = os.path.join(self.work, "scenario.jsonl")
            with open(path, "w") as out:
                out.write(scenario)
            args += ["--scenario", path]
        env = dict(os.environ, NO_COLOR="1")
        env.pop("DEPTHPANE_RELAY_API_KEY", None)
        if api_key is not None:
            env["DEPTHPANE_RELAY_API_KEY"] = api_key  # kept off the command line
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.log = Lines(self.process.stdout)
        found = self.log.wait_for(r"listening on ws://127\.0\.0\.1:(\d+)", deadline=START_DEADLINE)
        if not found:
            raise CheckFailed("relay did not start:\n" + self.text())
        self.started_at = found[1]

    def kill(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(START_DEADLINE)
        self.log.join(START_DEADLINE)
        self.process.stdout.close()
        self.process = None

    def text(self):
        return "\n".join(line for _, line in self.log.items) if self.log else ""


class Headless:
    def __init__(self, path, port, api_key, work, reconnect_ms, name):
        self.home = os.path.join(work, name + "-home")
        os.makedirs(self.home, exist_ok=True)
        self.log_file = os.path.join(work, name + ".log")
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
                            "DEPTHPANE_TEST_WS_RECONNECT_MS")}
        env.update(HOME=self.home, NO_COLOR="1",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.home + "/no-bus")
        if reconnect_ms is not None:
            env["DEPTHPANE_TEST_WS_RECONNECT_MS"] = str(reconnect_ms)
        base = f"ws://127.0.0.1:{port}/api/ws"
        args = [path, "--remote", base + "/l2", "--luld-ws-url", base + "/luld",
                "--api-key", api_key, "--log-file", self.log_file]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.pid = self.process.pid
        self.next_id = 0
        self.watchers = []
        self.replies = {}  # id -> (arrival time, reply)
        self.replied = threading.Condition()
        # Events are checked as they arrive; only their beginnings are kept.
        self.out = Lines(self.process.stdout, self._observe, keep_chars=120)
        self.err = Lines(self.process.stderr)
        self.slowest_answer = 0.0
        self.commands = 0

    def _observe(self, line):
        try:
            message = json.loads(line)
        except ValueError:
            message = {"not_json": line}
        for watch in self.watchers:
            watch(message, line)
        if "id" in message and "event" not in message:
            with self.replied:
                self.replies[message["id"]] = (time.monotonic(), message)
                self.replied.notify_all()

    def send(self, cmd, args=None):
        """Sends a command without waiting; returns its id."""
        self.next_id += 1
        message = {"id": self.next_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        self.commands += 1
        return self.next_id

    def answer(self, command_id, sent_at):
        with self.replied:
            self.replied.wait_for(lambda: command_id in self.replies,
                                  sent_at + COMMAND_DEADLINE - time.monotonic())
            found = self.replies.pop(command_id, None)
        if not found:
            self.alive_or_fail()
            raise CheckFailed(f"command {command_id} not answered within {COMMAND_DEADLINE} s")
        self.slowest_answer = max(self.slowest_answer, found[0] - sent_at)
        reply = found[1]
        if "error" in reply:
            raise CheckFailed(f"command {command_id} failed: {reply['error']}")
        return reply

    def call(self, cmd, args=None):
        sent_at = time.monotonic()
        return self.answer(self.send(cmd, args), sent_at)

    def alive_or_fail(self):
        if self.process.poll() is not None:
            raise CheckFailed(f"depthpane-headless died with status {self.process.returncode}:\n"
                              + "\n".join(line for _, line in self.err.items[-40:]))

    def proc_status(self, key):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise CheckFailed(f"no {key} in /proc/{self.pid}/status")

    def smaps_rollup(self, key):
        with open(f"/proc/{self.pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise CheckFailed(f"no {key} in /proc/{self.pid}/smaps_rollup")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def fd_targets(self):
        targets = []
        for fd in sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int):
            try:
                targets.append(f"{fd}:{os.readlink(f'/proc/{self.pid}/fd/{fd}')}")
            except OSError:
                pass
        return targets

    def close(self):
        """close_window, then the exit status; None if it did not exit in time."""
        try:
            self.send("close_window")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.process.wait(START_DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.out.join(START_DEADLINE)
        self.err.join(START_DEADLINE)
        return status


class SymbolCheck:
    """Watches the headless output in order: after a connect is answered only
    that symbol's events may arrive, after a disconnect none."""

    def __init__(self, profiles):
        self.profiles = profiles  # symbol -> (low, high, long_name)
        self.pending = {}  # command id -> symbol, or None for a disconnect
        self.current = None
        self.last_answered = 0
        self.events = 0
        self.violations = []
        self.lock = threading.Lock()

    def expect(self, command_id, symbol):
        with self.lock:
            self.pending[command_id] = symbol

    def allowed(self):
        symbols = set(s for s in self.pending.values() if s is not None)
        if self.current is not None:
            symbols.add(self.current)
        return symbols

    def fits(self, symbol, prices, long_name=None):
        low, high, name = self.profiles[symbol]
        if long_name is not None:
            return long_name == name
        return all(low <= p <= high for p in prices)

    def __call__(self, message, line):
        with self.lock:
            if "not_json" in message:
                self.violations.append("not JSON: " + line[:200])
                return
            if "event" not in message:
                command_id = message.get("id")
                if command_id in self.pending:
                    symbol = self.pending.pop(command_id)
                    # Commands take effect in the order they were sent.
                    if command_id > self.last_answered:
                        self.current, self.last_answered = symbol, command_id
                return
            event, payload = message.get("event"), message.get("payload", {})
            allowed = self.allowed()
            self.events += 1
            if event == "connection-status":
                if payload["symbol"] not in allowed:
                    self.violations.append(
                        f"connection-status (allowed {sorted(allowed) or 'none'}): " + line[:300])
                return
            prices, long_name = [], None
            if event == "depth-update":
                prices = [lvl["price"] for lvl in payload["bids"] + payload["asks"]]
                prices += [p for p in (payload["best_bid"], payload["best_ask"]) if p is not None]
            elif event == "trade-update":
                prices = [payload["price"]]
            elif event == "company-info":
                long_name = payload["long_name"]
            else:
                return
            if not any(self.fits(s, prices, long_name) for s in allowed):
                self.violations.append(
                    f"{event} of another symbol (allowed {sorted(allowed) or 'none'}): "
                    + line[:300])


async def opening_of(port, symbol):
    """The relay's opening book and company name for `symbol`, read directly."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/ws/l2") as ws:
        await ws.send(json.dumps({"action": "subscribe", "symbol": symbol}))
        mid, name = None, None
        while mid is None or name is None:
            frame = await asyncio.wait_for(ws.recv(), COMMAND_DEADLINE)
            if isinstance(frame, str):
                continue
            message = msgpack.unpackb(frame, raw=False)
            if message["type"] == "snapshot":
                best_bid = max(row["price"] for row in message["bids"])
                best_ask = min(row["price"] for row in message["asks"])
                mid = (best_bid + best_ask) / 2
            elif message["type"] == "contract_info":
                name = message["long_name"]
        return mid, name


def pick_symbols(port, count):
    """Symbols whose price ranges cannot overlap, with their ranges and names."""
    chosen = {}
    for symbol in CANDIDATE_SYMBOLS:
        mid, name = asyncio.run(opening_of(port, symbol))
        low, high = mid * (1 - PRICE_BAND), mid * (1 + PRICE_BAND)
        if all(high < other_low or low > other_high for other_low, other_high, _ in chosen.values()):
            chosen[symbol] = (low, high, name)
        if len(chosen) == count:
            break
    if len(chosen) < 2:
        raise CheckFailed("fewer than two symbols with separate price ranges")
    return chosen


def scenario_for(fault, rng, firehose_max):
    if fault == "cut":
        # A binary frame announcing 200 bytes, cut off after a few: the
        # connection then ends in the middle of it. (A close frame there
        # would only extend the broken frame, and the relay would keep the
        # connection open waiting for an answer: the client, which has no
        # read time-out, would rightly wait too.)
        messages = rng.randint(20, 400)
        return ('{"connection":0}\n{"await_subscribe":true}\n'
                f'{{"market":{{"messages":{messages}}}}}\n'
                '{"send_raw_hex":"827e00c88aa3736571"}\n{"reset":true}\n')
    if fault == "silent":
        return '{"unscripted":"last"}\n{"connection":0}\n{"silent":true}\n'
    if fault == "firehose":
        count = rng.randint(firehose_max // 10, firehose_max)
        return ('{"connection":0}\n{"await_subscribe":true}\n'
                f'{{"firehose":{{"count":{count},"snapshot":true}}}}\n{{"market":true}}\n')
    return None


def log_time(line):
    """Seconds since midnight of a log line's "2026-12-14T19:27:16.282673Z"."""
    clock = re.search(r"T(\d\d):(\d\d):(\d\d\.\d+)Z", line)
    return int(clock[1]) * 3600 + int(clock[2]) * 60 + float(clock[3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Campaign:
    def __init__(self, options):
        self.o = options
        self.rng = random.Random(options.seed)
        self.work = tempfile.mkdtemp(prefix="depthpane-soak-")
        self.port = free_port()
        # Characters that must be percent-encoded, so that both forms of the
        # key are looked for in the logs.
        self.key_core = "k%016x" % self.rng.getrandbits(64)
        self.key = self.key_core + "/+&=?%"
        self.relay = Relay(options.relay, self.port, options.seed, self.work, options.rate)
        self.delay = options.reconnect_ms / 1000.0
        self.faults = {fault: 0 for fault in FAULTS}
        self.actions = {"connect": 0, "disconnect": 0, "set_depth": 0, "get_state": 0,
                        "connect_while_down": 0, "connect_during_hang": 0, "burst": 0}
        self.resumes = []
        self.samples = []  # (cycle, RSS kB, fds, threads)
        # (cycle, RSS kB, file-backed RSS kB, anonymous kB) every --memory-every cycles
        self.memory = []
        self.next_memory_cycle = 0
        self.base = None
        self.symbol = None
        self.cycles_done = 0

    # -- commands -----------------------------------------------------------

    def connect(self, app, symbol, depth=None):
        sent_at = time.monotonic()
        args = {"symbol": symbol, "depth": self.rng.randint(0, 60) if depth is None else depth}
        # Expected before it is sent: its first events may beat the call's return.
        self.check.expect(app.next_id + 1, symbol)
        command_id = app.send("connect", args)
        self.symbol = symbol
        return command_id, sent_at

    def connect_now(self, app, symbol):
        app.answer(*self.connect(app, symbol))
        self.actions["connect"] += 1

    def disconnect(self, app):
        sent_at = time.monotonic()
        self.check.expect(app.next_id + 1, None)
        command_id = app.send("disconnect")
        app.answer(command_id, sent_at)
        self.actions["disconnect"] += 1

    def other_symbol(self):
        return self.rng.choice([s for s in self.symbols if s != self.symbol])

    def user_actions(self, app):
        roll = self.rng.random()
        if roll < 0.25:
            self.connect_now(app, self.other_symbol())
        elif roll < 0.35:
            self.disconnect(app)
            self.connect_now(app, self.other_symbol())
        elif roll < 0.45:
            # Several switches sent at once: only the last one's events may
            # follow the last answer.
            self.actions["burst"] += 1
            sent = [self.connect(app, self.other_symbol()) for _ in range(self.rng.randint(2, 4))]
            for command in sent:
                app.answer(*command)
            self.actions["connect"] += len(sent)
        if self.rng.random() < 0.4:
            app.call("set_depth", {"depth": self.rng.randint(0, 2000)})
            self.actions["set_depth"] += 1
        if self.rng.random() < 0.3:
            state = app.call("get_state")["result"]
            if state["symbol"] != self.symbol or state["connected"] is not True:
                raise CheckFailed(f"get_state says {state}, expected {self.symbol} connected")
            self.actions["get_state"] += 1

    # -- what the relay saw -------------------------------------------------

    def relay_subscribe(self, start, deadline):
        """The current relay's next subscribe to the current symbol."""
        return self.relay.log.wait_for(r'L2 connection \d+: subscribe to "%s"' %
                                       re.escape(self.symbol), start, deadline)

    def expect_resume(self, since_time, start, label):
        """The relay sees the subscribe within the reconnect delay of `since_time`."""
        limit = self.delay + RESUME_ALLOWANCE
        found = self.relay_subscribe(start, limit + 5.0)
        if not found:
            raise CheckFailed(f"{label}: the feed of {self.symbol} did not resume")
        took = found[1] - since_time
        self.resumes.append(took)
        if took > limit:
            raise CheckFailed(f"{label}: feed resumed after {took:.3f} s (limit {limit:.3f} s)")
        return found

    def streaming_sample(self, app, cycle):
        """fds and threads back at the base line; one RSS sample. Start-up
        helpers (the settings look-up's threads) may end after the base line
        was taken: the base line then drops with them, and from then on a
        count above it is a leak."""
        deadline = time.monotonic() + COMMAND_DEADLINE
        while True:
            fds, threads = app.fds(), app.proc_status("Threads")
            if self.base is None:
                break
            if fds <= self.base[0] and threads <= self.base[1]:
                self.base = (fds, threads)
                break
            if time.monotonic() > deadline:
                raise CheckFailed(f"cycle {cycle}: {fds} fds and {threads} threads, base line "
                                  f"{self.base[0]} fds and {self.base[1]} threads; open: "
                                  + ", ".join(app.fd_targets()))
            time.sleep(0.02)  # a transport told to stop may still be closing
        self.samples.append((cycle, app.proc_status("VmRSS"), fds, threads))
        every = self.o.memory_every
        if every and cycle >= self.next_memory_cycle:
            self.next_memory_cycle = (cycle // every + 1) * every
            self.memory.append((cycle, self.samples[-1][1], app.proc_status("RssFile"),
                                app.smaps_rollup("Anonymous")))
            print(f"  memory at cycle {cycle}: RSS {self.memory[-1][1]} kB (file-backed "
                  f"{self.memory[-1][2]} kB), anonymous {self.memory[-1][3]} kB", flush=True)

    # -- one cycle ----------------------------------------------------------

    def restart_healthy(self, label):
        self.relay.kill()
        self.relay.start(api_key=self.key)
        self.expect_resume(self.relay.started_at, 0, label)

    def cycle(self, app, index, fault):
        self.user_actions(app)
        self.relay.kill()
        if self.rng.random() < 0.2:
            self.connect_now(app, self.other_symbol())
            self.actions["connect_while_down"] += 1
        # The relay stays away for a while before it comes back.
        time.sleep(self.rng.uniform(0, 2 * self.delay))
        self.faults[fault] += 1
        label = f"cycle {index} ({fault})"
        if fault == "unauthorized":
            self.relay.start(api_key=self.key + "-other")
            refused = r"refused upgrade to /api/ws/l2: missing or wrong API key"
            first = self.relay.log.wait_for(refused, 0, self.delay + RESUME_ALLOWANCE + 5.0)
            second = first and self.relay.log.wait_for(refused, first[0] + 1,
                                                       self.delay + RESUME_ALLOWANCE + 5.0)
            if not second:
                app.alive_or_fail()
                raise CheckFailed(f"{label}: refused upgrades were not retried")
            # From the relay's own time stamps: its output may reach the
            # driver in bursts.
            pause = log_time(second[2].string) - log_time(first[2].string)
            self.resumes.append(first[1] - self.relay.started_at)
            if not self.delay - 0.05 <= pause <= self.delay + RESUME_ALLOWANCE:
                raise CheckFailed(f"{label}: {pause:.3f} s between refused attempts")
            return
        err_mark = app.err.count()
        self.relay.start(scenario_for(fault, self.rng, self.o.firehose_max), api_key=self.key)
        if fault == "silent":
            # Every upgrade hangs: leave the client hanging a while; commands
            # and a switch to another symbol must not wait for it. The next
            # cycle's kill ends the hang.
            time.sleep(self.delay + 0.2)
            if self.rng.random() < 0.5:
                self.connect_now(app, self.other_symbol())
                self.actions["connect_during_hang"] += 1
            state = app.call("get_state")["result"]
            if state["symbol"] != self.symbol or state["connected"] is not True:
                raise CheckFailed(f"{label}: get_state says {state} during the hang")
            return
        found = self.expect_resume(self.relay.started_at, 0, label)
        if fault == "cut":
            subscribed = app.err.wait_for(r"L2 WS connected, subscribed to " +
                                          re.escape(self.symbol), err_mark, 10.0)
            ended = subscribed and app.err.wait_for(
                r"L2 WS disconnected for " + re.escape(self.symbol), subscribed[0] + 1, 10.0)
            if not ended:
                raise CheckFailed(f"{label}: the cut connection was not noticed")
            self.expect_resume(ended[1], found[0] + 1, label + " after the cut")
        if fault == "firehose":
            if not app.out.wait_for(r'"event":"depth-update"', app.out.count(), 10.0):
                raise CheckFailed(f"{label}: no depth-update during the firehose")
        self.streaming_sample(app, index)

    # -- the default pause --------------------------------------------------

    def default_delay(self, checks):
        """The unshortened pause between attempts, measured `checks` times."""
        app = Headless(self.o.headless, self.port, self.key, self.work, None, "default")
        self.check = SymbolCheck(self.profiles)
        app.watchers.append(self.check)
        pauses = []
        status = None
        try:
            self.relay.start(api_key=self.key)
            self.symbol = self.symbols[0]
            self.connect_now(app, self.symbol)
            if not self.relay_subscribe(0, START_DEADLINE):
                raise CheckFailed("default pause: never subscribed")
            mark = app.err.count()
            self.relay.kill()
            previous = app.err.wait_for(r"L2 WS disconnected for", mark, START_DEADLINE)
            if not previous:
                raise CheckFailed("default pause: the lost connection was not noticed")
            for _ in range(checks):
                attempt = app.err.wait_for(r"L2 WS connect failed", previous[0] + 1, 10.0)
                if not attempt:
                    raise CheckFailed("default pause: no new attempt within 10 s")
                pauses.append(attempt[1] - previous[1])
                previous = app.err.wait_for(r"L2 WS disconnected for", attempt[0], 1.0)
                if not previous:
                    raise CheckFailed("default pause: no line after the failed attempt")
            self.relay.start(api_key=self.key)
            took = self.relay_subscribe(0, 10.0)
            if not took or took[1] - self.relay.started_at > 5.0 + RESUME_ALLOWANCE:
                raise CheckFailed("default pause: the feed did not resume within 5.5 s")
        finally:
            status = app.close()
            self.relay.kill()
        print(f"default reconnect pause: {', '.join(f'{p:.3f}' for p in pauses)} s; resumed "
              f"{took[1] - self.relay.started_at:.3f} s after the relay came back", flush=True)
        bad = [p for p in pauses if not 4.5 <= p <= 5.5]
        if bad:
            raise CheckFailed(f"default pause outside 5.0 s +- 0.5 s: {bad}")
        self.finish_checks(app, status)

    # -- checks at the end --------------------------------------------------

    def finish_checks(self, app, status):
        if self.check.violations:
            raise CheckFailed("events of another symbol:\n" + "\n".join(self.check.violations[:10]))
        logs = [line for _, line in app.err.items]
        if os.path.exists(app.log_file):
            with open(app.log_file, errors="replace") as log_file:
                logs += log_file.read().splitlines()
        # The key's distinctive part is in its raw and its encoded form alike.
        leaks = [line for line in logs if self.key_core in line]
        if leaks:
            raise CheckFailed("the API key reached the log:\n" + "\n".join(leaks[:5]))
        alarms = [line for line in logs if any(a in line for a in SANITIZER_ALARMS)]
        if alarms or status != 0:
            raise CheckFailed(f"exit status {status}:\n" + "\n".join(alarms[:20] or logs[-20:]))

    # -- the campaign -------------------------------------------------------

    def run(self):
        self.relay.start()
        self.profiles = pick_symbols(self.port, 5)
        self.symbols = sorted(self.profiles)
        self.relay.kill()
        print(f"seed {self.o.seed}, port {self.port}, symbols "
              + ", ".join(f"{s} {lo:.2f}-{hi:.2f}" for s, (lo, hi, _) in self.profiles.items()),
              flush=True)
        if self.o.default_delay_checks:
            self.default_delay(self.o.default_delay_checks)

        app = Headless(self.o.headless, self.port, self.key, self.work, self.o.reconnect_ms,
                       "campaign")
        self.check = SymbolCheck(self.profiles)
        app.watchers.append(self.check)
        started = time.monotonic()
        status = None
        try:
            self.relay.start(api_key=self.key)
            self.symbol = self.symbols[0]
            self.connect_now(app, self.symbol)
            if not self.relay_subscribe(0, START_DEADLINE):
                raise CheckFailed("never subscribed")
            # The base line, once connections have come and gone (the
            # resolver's thread, say, stays).
            for warm_up in range(2):
                self.restart_healthy(f"warm-up {warm_up}")
            self.streaming_sample(app, 0)
            self.base = self.samples[-1][2:]
            index = 0
            while True:
                index += 1
                if self.o.cycles and index > self.o.cycles:
                    break
                if self.o.seconds and time.monotonic() - started > self.o.seconds:
                    break
                fault = self.rng.choices(FAULTS, FAULT_WEIGHTS)[0]
                self.cycle(app, index, fault)
                app.alive_or_fail()
                self.cycles_done = index
                if index % 100 == 0:
                    self.progress(started)
            # Healthy and streaming for the last sample.
            self.restart_healthy("final restart")
            self.streaming_sample(app, self.cycles_done + 1)
        finally:
            status = app.close()
            relay_lines = self.relay.log.items if self.relay.log else []
            self.relay.kill()
            # Kept with the scenario when the run fails.
            with open(os.path.join(self.work, "headless-stderr.log"), "w") as out:
                out.writelines(f"{at:.3f} {line}\n" for at, line in app.err.items)
            with open(os.path.join(self.work, "relay-last.log"), "w") as out:
                out.writelines(f"{at:.3f} {line}\n" for at, line in relay_lines)
        self.finish_checks(app, status)
        self.report(app, started)
        return self.rss_verdict()

    def progress(self, started):
        print(f"  {self.cycles_done} cycles, {time.monotonic() - started:.0f} s, "
              f"RSS {self.samples[-1][1]} kB, fds {self.samples[-1][2]}, "
              f"worst resume {max(self.resumes):.3f} s", flush=True)

    def report(self, app, started):
        first, last = self.samples[0], self.samples[-1]
        print(f"cycles: {self.cycles_done} relay SIGKILL/restart cycles in "
              f"{time.monotonic() - started:.0f} s (reconnect pause {self.o.reconnect_ms} ms)")
        print("faults: " + ", ".join(f"{k} {v}" for k, v in self.faults.items()))
        print("actions: " + ", ".join(f"{k} {v}" for k, v in self.actions.items())
              + f"; {app.commands} commands, slowest answer {app.slowest_answer:.3f} s")
        print(f"resumes: {len(self.resumes)}, worst {max(self.resumes):.3f} s, "
              f"median {sorted(self.resumes)[len(self.resumes) // 2]:.3f} s")
        print(f"events checked for their symbol: {self.check.events}")
        print(f"fds: {first[2]} at start, {last[2]} at end; threads: {first[3]} at start, "
              f"{last[3]} at end; RSS: {first[1]} kB at start, {last[1]} kB at end, "
              f"max {max(s[1] for s in self.samples)} kB")
        print("API key in logs: never; exit status 0, no sanitizer report")
        if self.memory:
            print("memory (cycle: RSS, file-backed RSS, anonymous, in kB): " +
                  "; ".join(f"{c}: {rss}, {file}, {anon}" for c, rss, file, anon in self.memory))

    def rss_verdict(self):
        """Resident memory after warm-up: the last quarter's peak stays
        within 10% (and 4 MB) of the second quarter's."""
        rss = [s[1] for s in self.samples]
        if len(rss) < 8:
            return True
        quarter = len(rss) // 4
        settled, late = max(rss[quarter:2 * quarter]), max(rss[3 * quarter:])
        grew = late > settled * 1.10 + 4096
        print(f"RSS after warm-up: peak {settled} kB (second quarter), {late} kB (last quarter)"
              + (" -- still growing" if grew else ", flat"))
        anon_flat = self.anon_verdict()
        return (not grew or not self.o.rss_check) and anon_flat

    def anon_verdict(self):
        limit = self.o.anon_growth_kb
        if not limit or not self.memory:
            return True
        warm = next((m for m in self.memory if m[0] >= self.cycles_done // 10), self.memory[-1])
        last = self.memory[-1]
        grew = last[3] - warm[3]
        print(f"anonymous memory from cycle {warm[0]} to {last[0]}: {warm[3]} -> {last[3]} kB, "
              f"{grew:+d} kB (limit {limit} kB)")
        return grew <= limit


def main():
    global RESUME_ALLOWANCE
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cycles", type=int, default=0, help="stop after this many cycles")
    parser.add_argument("--seconds", type=float, default=0, help="stop starting cycles after this")
    parser.add_argument("--reconnect-ms", type=int, default=100)
    parser.add_argument("--rate", type=int, default=2000, help="relay messages per second")
    parser.add_argument("--allowance", type=float, default=RESUME_ALLOWANCE,
                        help="seconds the processes may take on top of the reconnect delay")
    parser.add_argument("--firehose-max", type=int, default=200000,
                        help="largest firehose burst, in depth messages")
    parser.add_argument("--default-delay-checks", type=int, default=0)
    parser.add_argument("--memory-every", type=int, default=0,
                        help="print RSS and anonymous memory every N cycles")
    parser.add_argument("--anon-growth-kb", type=int, default=0,
                        help="largest growth of anonymous memory after the first tenth of the "
                             "cycles (needs --memory-every)")
    parser.add_argument("--no-rss-check", dest="rss_check", action="store_false",
                        help="report resident memory without judging it (sanitizer builds)")
    options = parser.parse_args()
    RESUME_ALLOWANCE = options.allowance
    if not options.cycles and not options.seconds:
        parser.error("give --cycles or --seconds")
    if options.anon_growth_kb and not options.memory_every:
        parser.error("--anon-growth-kb needs --memory-every")
    campaign = Campaign(options)
    try:
        ok = campaign.run()
    except CheckFailed as failure:
        print(f"FAILED after {campaign.cycles_done} cycles (seed {options.seed}): {failure}\n"
              f"(scenario and homes kept in {campaign.work})", flush=True)
        return 1
    shutil.rmtree(campaign.work, ignore_errors=True)
    print("PASSED" if ok else "FAILED: memory kept growing")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
