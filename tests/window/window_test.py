"""The real window under Xvfb, driven through WebKitWebDriver: the page from
the program's own scheme, the bridge both ways, the content policy, the window
title and state, and a clean exit. The program is depthpane-automation (the
product's window front end with automation allowed), talking to the relay
simulator on loopback."""

import json
import os
import re
import signal
import stat
import subprocess
import tempfile
import unittest

from webdriver import Driver, Relay, WebDriverError, free_port, wait_until


def window_ids(title):
    """X window ids of the windows named exactly `title` that are at least
    the window's minimum size (GTK's hidden leader window carries the
    application's name too)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          check=True).stdout
    found = re.finditer(r'^\s*(0x[0-9a-f]+) "(.*)":.*?\s(\d+)x(\d+)[+-]', tree, re.M)
    return [m.group(1) for m in found
            if m.group(2) == title and int(m.group(3)) >= 500 and int(m.group(4)) >= 300]


def start_window_manager():
    """Openbox on the test's display: keep-above and titles are a window
    manager's business, so the window's state shows only with one."""
    manager = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_until(lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout,
        what="the window manager")
    return manager


def page_files():
    """The page's files as ui/files.txt lists them: the path served and its
    type."""
    listing = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui",
                           "files.txt")
    with open(listing) as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {f"/{name}": mime for name, mime in lines}


KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "settings",
                       "with_private_keyring.sh")
NOTIFICATION_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "notification_server.py")


class Program:
    """The program as the driver starts it, through a wrapper that keeps its
    output, its process id and its exit status, and gives it a home folder,
    D-Bus session and keyring of its own: what one test saves, no other sees.
    With `notifications`, a test notification server runs on that session
    first and writes the desktop notifications it is sent to that file."""

    def __init__(self, driver, args, notifications=None):
        self.dir = tempfile.TemporaryDirectory(prefix="depthpane-window-")
        self.log = os.path.join(self.dir.name, "program.log")
        self.status = os.path.join(self.dir.name, "status")
        self.pid_file = os.path.join(self.dir.name, "pid")
        wrapper = os.path.join(self.dir.name, "run.sh")
        program = os.environ["DEPTHPANE_AUTOMATION"]
        inner = (f'echo $$ >"{self.pid_file}"; '
                 f'exec env DISPLAY="{os.environ["DISPLAY"]}" "{program}" "$@"')
        if notifications is not None:
            inner = (f'/usr/bin/python3 "{NOTIFICATION_SERVER}" "{notifications}" & '
                     'gdbus wait --session --timeout 10 org.freedesktop.Notifications; ' + inner)
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\n\"{KEYRING}\" sh -c '{inner}' program \"$@\" >\"{self.log}\" 2>&1\n"
                    f'echo $? >"{self.status}.tmp" && mv "{self.status}.tmp" "{self.status}"\n')
        os.chmod(wrapper, stat.S_IRWXU)
        try:
            self.session = driver.start(wrapper, args)
        except Exception:
            self.dir.cleanup()
            raise
        self.session.wait_for("return window.depthpane !== undefined && "
                              "document.readyState === 'complete';", what="the page")

    def pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def output(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def home(self):
        """The home folder the program was given."""
        with open(f"/proc/{self.pid()}/environ", "rb") as f:
            entries = f.read().split(b"\0")
        return next(e[5:].decode() for e in entries if e.startswith(b"HOME="))

    def exit_status(self):
        wait_until(lambda: os.path.exists(self.status), what="the program's exit")
        with open(self.status) as f:
            return int(f.read())

    def end(self):
        """Ends the session; calling it again does nothing."""
        if self.session is not None:
            self.session.end()
            self.session = None
            self.exit_status()  # the wrapper has written its last file
            self.dir.cleanup()


class WindowTestCase(unittest.TestCase):
    """Tests of programs in windows on one display."""

    @classmethod
    def setUpClass(cls):
        cls.window_manager = start_window_manager()
        cls.driver = Driver()

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()
        cls.window_manager.terminate()
        cls.window_manager.wait(10)


class RelayWindowTestCase(WindowTestCase):
    """Tests of programs in windows on one display, against one relay simulator."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.relay = Relay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        super().tearDownClass()


class WindowTest(RelayWindowTestCase):
    def start(self, *args):
        program = Program(self.driver, list(args))
        self.addCleanup(program.end)
        return program

    def test_page_is_served_from_the_programs_scheme_under_its_policy(self):
        program = self.start("--remote", self.relay.l2_url)
        s = program.session
        self.assertEqual(s.call("GET", "/url"), "depthpane://app/index.html")
        self.assertEqual(s.call("GET", "/title"), "vmL2")
        # The style sheet and the script both came from the scheme.
        self.assertEqual(s.script("return getComputedStyle(document.body).backgroundColor;"),
                         "rgb(14, 14, 14)")
        self.assertEqual(s.script("return document.getElementById('status-text').textContent;"),
                         "Disconnected")

        # Every file of the page's list is served, with its type; nothing else is.
        listed = page_files()
        self.assertIn("/main.js", listed)
        refused = ["/nope.js", "/../etc/passwd", "/index.html/", "/files.txt"]
        statuses = s.async_script("""
            const paths = arguments[0];
            Promise.all(paths.map(p => fetch(p).then(r => [p, r.status, r.headers.get('content-security-policy'),
                                                           r.headers.get('content-type')])))
              .then(done, e => done(String(e)));""", [*listed, *refused])
        policy = "default-src 'self'; style-src 'self' 'unsafe-inline';"
        self.assertEqual(statuses,
                         [[path, 200, policy, f"{mime}; charset=utf-8"] for path, mime in listed.items()]
                         + [[path, 404, policy, "text/plain; charset=utf-8"] for path in refused])

        # An inline script is refused by the policy; inline styles are allowed.
        outcome = s.async_script("""
            const violations = [];
            document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
            const script = document.createElement('script');
            script.textContent = 'window.inlineRan = true;';
            document.head.appendChild(script);
            const div = document.createElement('div');
            div.setAttribute('style', 'width: 123px');
            document.body.appendChild(div);
            setTimeout(() => done({ran: window.inlineRan === true, violations,
                                   styled: getComputedStyle(div).width}), 200);""")
        self.assertFalse(outcome["ran"])
        self.assertTrue(any(v.startswith("script-src") or v.startswith("default-src")
                            for v in outcome["violations"]), outcome)
        self.assertEqual(outcome["styled"], "123px")

        # Nothing but the page's own scheme is loaded in the view.
        s.script("location.href = 'data:text/html,<title>elsewhere</title>';")
        wait_until(lambda: "navigation away from the page refused" in program.output(),
                   what="the refusal")
        self.assertEqual(s.call("GET", "/url"), "depthpane://app/index.html")
        self.assertEqual(s.call("GET", "/title"), "vmL2")

    def test_bridge_commands_results_and_errors(self):
        program = self.start("--remote", self.relay.l2_url, "--depth", "17", "--ibkr-rows", "12")
        s = program.session
        closed = {"state": "closed", "last_message_ms": None, "next_attempt_ms": None, "error": None}
        self.assertEqual(s.invoke("get_state"), {"ok": {
            "symbol": None, "connected": False, "depth": 17, "ibkr_rows": 12,
            "company_info": None, "stats_visible": True, "always_on_top": False,
            "feeds": {"l2": closed, "luld": closed}, "luld_enabled": False,
            "chart_visible": False, "replay": None}})
        self.assertEqual(s.invoke("get_settings")["ok"]["remote"], self.relay.l2_url)
        self.assertEqual(s.invoke("set_depth", {"depth": 3}), {"ok": None})
        self.assertEqual(s.invoke("get_state")["ok"]["depth"], 10)

        # Refusals reject the Promise with the error text, and the program goes on.
        cases = [
            ("connect", {"symbol": "   ", "depth": 20}, "Symbol cannot be empty"),
            ("set_depth", {"depth": -1},
             "invalid args `depth` for command `set_depth`: expected an unsigned integer"),
            ("set_depth", {}, None),
            ("frobnicate", None, "command `frobnicate` not found"),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                outcome = s.invoke(command, args)
                self.assertIn("error", outcome)
                self.assertIsInstance(outcome["error"], str)
                if error is not None:
                    self.assertEqual(outcome["error"], error)

        # Messages that are not well-formed calls never reach the core.
        raw = s.async_script("""
            const post = m => window.webkit.messageHandlers.depthpane.postMessage(m)
              .then(r => ({ok: r}), e => ({error: String(e && e.message || e)}));
            Promise.all([post('get_state'), post({cmd: 'get_state', args: 5}),
                         post({cmd: 'get_state', extra: 1}), post({cmd: 42})]).then(done);""")
        self.assertEqual([r.get("error") for r in raw], [
            "invalid bridge call: expected an object with `cmd` and `args`",
            "invalid bridge call: `args` must be an object",
            "invalid bridge call: unknown field `extra`",
            "invalid bridge call: `cmd` must be a string"])
        self.assertTrue(s.invoke("get_state")["ok"]["stats_visible"])

    def test_events_reach_listeners_and_the_title_follows_the_connection(self):
        program = self.start("--remote", self.relay.l2_url)
        s = program.session
        self.assertEqual(window_ids("vmL2") != [], True)

        s.script("""
            window.seen = [];
            window.stopStatus = window.depthpane.listen('connection-status', e => window.seen.push(e));
            window.updates = [];
            window.depthpane.listen('depth-update', e => window.updates.push(e.payload));""")
        self.assertEqual(s.invoke("connect", {"symbol": " abat ", "depth": 12}), {"ok": None})
        seen = s.wait_for("return window.seen.length > 0 && window.seen;")
        self.assertEqual(seen[0], {"event": "connection-status", "payload": {
            "connected": True, "symbol": "ABAT", "ibkr_rows": 10}})
        wait_until(lambda: window_ids("ABAT \u2014 vmL2"), what="the connected title")
        update = s.wait_for("return window.updates.length > 0 && window.updates.at(-1);")
        self.assertGreater(len(update["bids"]), 0)
        self.assertEqual(sorted(update), sorted([
            "bids", "asks", "spread", "best_bid", "best_ask", "update_count", "pressure",
            "pressure_z", "cumulative_delta", "upticks", "downticks", "total_volume", "vwap"]))

        # A listener that stopped hears nothing more; the others go on.
        s.script("window.stopStatus();")
        self.assertEqual(s.invoke("disconnect"), {"ok": None})
        wait_until(lambda: window_ids("vmL2"), what="the idle title")
        self.assertEqual(len(s.script("return window.seen;")), 1)

    def test_always_on_top_sets_the_window_state(self):
        program = self.start("--remote", self.relay.l2_url)
        s = program.session
        window = wait_until(lambda: window_ids("vmL2"), what="the window")[0]

        def net_wm_state():
            return subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True,
                                  text=True).stdout

        self.assertEqual(s.invoke("set_always_on_top", {"enabled": True}), {"ok": None})
        wait_until(lambda: "_NET_WM_STATE_ABOVE" in net_wm_state(), what="keep-above")
        self.assertTrue(s.invoke("get_state")["ok"]["always_on_top"])
        self.assertEqual(s.invoke("set_always_on_top", {"enabled": False}), {"ok": None})
        wait_until(lambda: "_NET_WM_STATE_ABOVE" not in net_wm_state(), what="not above")

    def test_close_window_ends_the_program_cleanly(self):
        program = self.start("ABAT", "--remote", self.relay.l2_url)
        s = program.session
        s.wait_for("return document.querySelector('#book-body tr') !== null;", what="a live book")
        try:
            s.script("window.depthpane.invoke('close_window');")
        except WebDriverError:
            pass  # the page may be gone before the driver's answer
        self.assertEqual(program.exit_status(), 0)
        self.assertIn("Starting Depthpane GUI (WebKitGTK)", program.output())


    def test_interrupt_and_terminate_close_the_window_cleanly(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                program = self.start("ABAT", "--remote", self.relay.l2_url)
                program.session.wait_for("return document.querySelector('#book-body tr') !== null;",
                                         what="a live book")
                os.kill(program.pid(), signal_number)
                self.assertEqual(program.exit_status(), 0)
                program.end()  # the driver runs one session at a time

    def test_without_a_display_the_program_stops_with_the_shells_error(self):
        scratch = tempfile.TemporaryDirectory(prefix="depthpane-no-display-")
        self.addCleanup(scratch.cleanup)
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(HOME=scratch.name,
                           DBUS_SESSION_BUS_ADDRESS=f"unix:path={scratch.name}/no-bus")
        finished = subprocess.run([os.environ["DEPTHPANE_AUTOMATION"], "ABAT"], env=environment,
                                  capture_output=True, text=True, timeout=30)
        self.assertEqual(finished.returncode, 1)
        self.assertIn("error while running the desktop application: cannot open the display",
                      finished.stderr)


class PageInTheWindowTest(RelayWindowTestCase):
    """The page as a user meets it in the real window, on a live book."""

    def test_live_book_connect_and_depth_change_from_the_page(self):
        program = Program(self.driver, ["ABAT", "--remote", self.relay.l2_url])
        self.addCleanup(program.end)
        s = program.session

        # The live book fills the default depth of 15 levels on both sides.
        levels = s.wait_for("""
            const prices = [...document.querySelectorAll('#book-body td.bid-price')]
              .filter(td => td.textContent !== '');
            const asks = [...document.querySelectorAll('#book-body td.ask-price')]
              .filter(td => td.textContent !== '');
            return prices.length >= 15 && asks.length >= 15 && [prices.length, asks.length];""",
                            what="15 levels a side")
        self.assertEqual(levels, [15, 15])
        self.assertEqual(s.script("return document.getElementById('status-text').textContent;"),
                         "ABAT")
        save_screenshot("live-book.png", wait_until(lambda: window_ids("ABAT \u2014 vmL2"),
                                                    what="the title")[0])

        # Another symbol through the symbol field and Enter.
        s.script("const f = document.getElementById('symbol-input'); f.value = ''; f.focus();")
        s.type("#symbol-input", " msft\ue007")
        s.wait_for("return document.getElementById('status-text').textContent === 'MSFT';",
                   what="the new symbol")
        wait_until(lambda: window_ids("MSFT \u2014 vmL2"), what="the new title")
        self.assertEqual(s.invoke("get_state")["ok"]["symbol"], "MSFT")

        # "+" twice outside the symbol field: the book grows at once, the core
        # hears of it once, after the pause.
        s.script("document.getElementById('symbol-input').blur();")
        s.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "+"}, {"type": "keyUp", "value": "+"},
            {"type": "keyDown", "value": "+"}, {"type": "keyUp", "value": "+"}]}]})
        self.assertEqual(s.script("return document.getElementById('depth-value').textContent;"),
                         "17")
        wait_until(lambda: s.invoke("get_state")["ok"]["depth"] == 17, what="set_depth")
        s.wait_for("""return [...document.querySelectorAll('#book-body td.bid-price')]
                        .filter(td => td.textContent !== '').length === 17;""",
                   what="17 levels")

    def test_settings_saved_from_the_dialog_reach_the_core_and_the_file(self):
        guarded = Relay("--api-key", "k-ey&1 #")
        self.addCleanup(guarded.stop)
        program = Program(self.driver, ["ABAT", "--remote", self.relay.l2_url])
        self.addCleanup(program.end)
        s = program.session
        wait_until(lambda: program.output().count("L2 WS connected, subscribed to ABAT") == 1,
                   what="the first connection")

        s.click("#settings-btn")
        s.wait_for("return !document.getElementById('settings-overlay').classList.contains('hidden')"
                   " && document.getElementById('settings-remote').value !== '';",
                   what="the dialog, filled")
        self.assertEqual(s.script("return document.getElementById('settings-remote').value;"),
                         self.relay.l2_url)
        s.script("document.getElementById('settings-remote').value = ' ' + arguments[0] + ' ';"
                 "document.getElementById('settings-apikey').value = arguments[1];",
                 guarded.l2_url + "?from=dialog", "k-ey&1 #")
        s.click("#settings-save")
        s.wait_for("return document.getElementById('settings-overlay').classList.contains('hidden');",
                   what="the dialog to close")

        self.assertEqual(s.invoke("get_settings")["ok"], {
            "remote": guarded.l2_url + "?from=dialog", "api_key": "k-ey&1 #",
            "luld_ws_url": s.invoke("get_settings")["ok"]["luld_ws_url"]})
        # The running feed restarted on the new relay, which checks the key.
        wait_until(lambda: program.output().count("L2 WS connected, subscribed to ABAT") == 2,
                   what="the restarted feed")
        settings = os.path.join(program.home(), ".config", "velmora", "depthpane-gui.json")
        with open(settings) as f:
            saved = json.load(f)
        self.assertEqual(saved["remote"], guarded.l2_url + "?from=dialog")
        self.assertIsNone(saved["api_key"])
        self.assertNotIn("k-ey", program.output())


def view_when(session, view, holds, timeout=15.0, what="condition"):
    """Reads `view` in the page until `holds` is true of what it returns."""
    def read():
        value = session.script(view)
        return value if holds(value) else None
    return wait_until(read, timeout=timeout, what=what)


# What the page shows of the feeds, read in the page.
FEED_VIEW = """
    const $ = (id) => document.getElementById(id);
    const notice = $('feed-notice');
    return {dot: $('status-dot').className, luld: $('luld-dot').className,
            marked: $('book-side').classList.contains('stale'),
            notice: notice.classList.contains('hidden') ? null : notice.textContent,
            updates: $('update-count').textContent,
            bids: [...document.querySelectorAll('#book-body td.bid-price')]
              .filter(td => td.textContent !== '').length,
            trades: $('tas-body').rows.length};"""

# The page's layout at the window's size, read in the page: the toolbar's
# items and rows, every price, size, exchange and statistic that is cut, and
# the ladder's header against its first row.
LAYOUT_VIEW = """
    const rect = (n) => n.getBoundingClientRect();
    const $ = (id) => document.getElementById(id);
    const shown = (n) => n.getClientRects().length > 0;
    const toolbar = rect($('toolbar'));
    const items = [...$('toolbar').children].map(rect);
    const cut = [...document.querySelectorAll(
        '#book-body td, .stat-value, .stats-row, #tob-area, #luld-bar')]
      .filter((n) => shown(n) && n.scrollWidth > n.clientWidth)
      .map((n) => (n.id || n.className) + ' ' + n.textContent);
    const header = [...document.querySelectorAll('#book-fixed-table th')].map(rect);
    const body = [...$('book-body').rows[0].cells].map(rect);
    return {
      viewport: [innerWidth, innerHeight],
      page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      oneToolbarRow: items.every((r) => r.top >= toolbar.top && r.bottom <= toolbar.bottom &&
                                        r.right <= innerWidth),
      cut,
      columnsApart: header.map((h, i) => Math.max(Math.abs(h.left - body[i].left),
                                                  Math.abs(h.right - body[i].right)))
                          .filter((d) => d >= 0.5),
      tasColumns: shown($('tas-panel')) ?
        [...document.querySelectorAll('#tas-table th')].filter(shown).map((c) => c.textContent) : [],
    };"""


class FeedStatusInTheWindowTest(WindowTestCase):
    """The page's picture of the feeds in the real window, against a relay that
    goes away and comes back."""

    def test_relay_killed_and_restarted(self):
        relay = Relay()
        self.addCleanup(relay.stop)
        program = Program(self.driver, ["ABAT", "--remote", relay.l2_url, "--luld-enabled",
                                        "--luld-ws-url", relay.luld_url])
        self.addCleanup(program.end)
        s = program.session

        # Live: green dots, the LULD box checked from the start (once the page
        # has the core's state; nobody touches it), nothing marked.
        s.wait_for("return document.getElementById('luld-checkbox').checked;",
                   what="the LULD box checked")
        live = view_when(s, FEED_VIEW, lambda v: v["bids"] >= 15 and v["trades"] >= 3 and
                         v["dot"] == "connected" and v["luld"] == "luld-dot connected",
                         what="a live book and trades with both feeds live")
        self.assertEqual((live["marked"], live["notice"]), (False, None))

        relay.kill()
        lost = view_when(s, FEED_VIEW, lambda v: v["marked"], what="the book marked as not live")
        self.assertEqual(lost["dot"], "connected stale")
        self.assertRegex(lost["notice"], r"^Not live: no data for \d+ s · (retry in \d+ s|retrying)")
        # The last picture stays, marked, and its age counts on.
        self.assertEqual(lost["bids"], live["bids"])
        self.assertGreaterEqual(lost["trades"], live["trades"])
        view_when(s, FEED_VIEW, lambda v: v["luld"] == "luld-dot disconnected stale",
                  what="the LULD dot amber")
        aged = view_when(s, FEED_VIEW, lambda v: v["notice"] != lost["notice"],
                         what="the age to move on")
        self.assertRegex(aged["notice"], r"^Not live: no data for \d+ s")
        self.assertRegex(s.script("return document.getElementById('feed-age').textContent;"),
                         r"^last message \d+ s ago$")
        save_screenshot("feed-lost.png", wait_until(lambda: window_ids("ABAT \u2014 vmL2"),
                                                    what="the window")[0])

        relay.restart()
        back = view_when(s, FEED_VIEW, lambda v: v["dot"] == "connected" and not v["marked"],
                         timeout=30, what="the feed live again")
        self.assertIsNone(back["notice"])
        view_when(s, FEED_VIEW, lambda v: v["updates"] != back["updates"],
                  what="updates flowing again")
        view_when(s, FEED_VIEW, lambda v: v["luld"] == "luld-dot connected", timeout=30,
                  what="the LULD dot green again")

    def test_relay_never_reached(self):
        closed_port = free_port()
        program = Program(self.driver, ["ABAT", "--remote",
                                        f"ws://127.0.0.1:{closed_port}/api/ws/l2"])
        self.addCleanup(program.end)
        s = program.session
        shown = view_when(s, FEED_VIEW, lambda v: v["marked"], what="the book marked as not live")
        self.assertEqual(shown["dot"], "connected stale")
        self.assertRegex(shown["notice"], r"^Not live: no data yet · (retry in \d+ s|retrying) · .+")
        self.assertEqual(shown["updates"], "Updates: 0")
        self.assertEqual(s.script("return document.getElementById('feed-age').textContent;"), "")


class WindowSizesTest(RelayWindowTestCase):
    """The page at the window's least size and larger ones, on a live book."""

    def test_every_size_keeps_the_page_whole(self):
        program = Program(self.driver, ["ABAT", "--remote", self.relay.l2_url, "--depth", "50",
                                        "--luld-enabled", "--luld-ws-url", self.relay.luld_url])
        self.addCleanup(program.end)
        s = program.session
        s.wait_for("""return document.querySelectorAll('#book-body td.bid-price').length >= 50 &&
                        document.querySelectorAll('#tas-body tr').length >= 5 &&
                        getComputedStyle(document.getElementById('luld-bar')).display === 'flex';""",
                   timeout=30, what="a full book, trades and the band")
        window = wait_until(lambda: window_ids("ABAT \u2014 vmL2"), what="the window")[0]
        # Each size: the time-and-sales columns shown (none: folded away).
        sizes = [
            (500, 300, []),
            (760, 450, ["Time", "Price", "Size", "Exch"]),
            (1280, 800, ["Time", "Price", "Size", "Exch"]),
            (1920, 1080, ["Time", "Price", "Size", "Exch"]),
        ]
        for width, height, tas_columns in sizes:
            with self.subTest(size=f"{width}x{height}"):
                s.call("POST", "/window/rect", {"x": 0, "y": 0, "width": width, "height": height})
                s.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1];",
                           width, height, what="the new size")
                # Two frames, so that what is measured is what is drawn.
                s.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done()));")
                save_screenshot(f"window-{width}x{height}.png", window)
                layout = s.script(LAYOUT_VIEW)
                self.assertEqual(layout["page"], layout["viewport"])
                self.assertTrue(layout["oneToolbarRow"])
                self.assertEqual(layout["cut"], [])
                self.assertEqual(layout["columnsApart"], [])
                self.assertEqual(layout["tasColumns"], tas_columns)


class HistoryChartInTheWindowTest(RelayWindowTestCase):
    """The history chart as --chart opens it, on the simulator's live market."""

    def test_chart_opened_at_start_up_draws_the_live_book_and_follows_it(self):
        program = Program(self.driver, ["ABAT", "--remote", self.relay.l2_url, "--depth", "50",
                                        "--chart", "--luld-enabled",
                                        "--luld-ws-url", self.relay.luld_url])
        self.addCleanup(program.end)
        s = program.session
        window = wait_until(lambda: window_ids("ABAT \u2014 vmL2"), what="the window")[0]
        s.call("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 800})
        self.assertTrue(s.invoke("get_state")["ok"]["chart_visible"])
        # Cells painted in both hue families: bids bluer than red, asks redder than blue.
        painted = s.wait_for(CHART_PAINT, timeout=30, what="the chart painted bids and asks")
        self.assertGreater(painted["bid"], 100)
        self.assertGreater(painted["ask"], 100)
        history = s.invoke("get_history", {"fromMs": 0, "toMs": 2**63 - 1, "columns": 800})["ok"]
        self.assertGreater(len(history["columns"]), 0)
        self.assertLessEqual(len(history["columns"]), 800)
        self.assertEqual(sorted(history["columns"][-1].keys()),
                         ["asks", "best_ask", "best_bid", "bids", "luld", "time_ms",
                          "total_volume", "trades", "vwap"])
        s.wait_for("return document.querySelectorAll('#book-body td.bid-price').length >= 50;",
                   what="the ladder at depth 50")
        s.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        save_screenshot("chart-1280x800.png", window)

        # H outside the symbol field closes the pane and the core stops sending columns.
        s.script("document.getElementById('symbol-input').blur();")
        s.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "h"}, {"type": "keyUp", "value": "h"}]}]})
        s.wait_for("return document.getElementById('chart-pane').hidden;", what="the pane closed")
        wait_until(lambda: not s.invoke("get_state")["ok"]["chart_visible"],
                   what="set_chart_visible false")


class ReplayInTheWindowTest(WindowTestCase):
    """A recording played in the window by itself, driven from the replay bar
    by keys and by the mouse."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="depthpane-replay-")
        self.addCleanup(self.folder.cleanup)
        self.recording = os.path.join(self.folder.name, "abat.dprec")
        subprocess.run([os.environ["DEPTHPANE_RELAY"], "--make-recording", self.recording,
                        "--minutes", "1", "--rate", "500"], check=True, capture_output=True)

    def key(self, session, value):
        session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})

    def test_the_replay_bar_plays_seeks_and_steps_by_keys_and_mouse(self):
        program = Program(self.driver, ["--replay", self.recording, "--depth", "30"])
        self.addCleanup(program.end)
        s = program.session
        replay = lambda: s.invoke("get_state")["ok"]["replay"]
        status = replay()
        self.assertEqual((status["file"], status["symbol"], status["position_ms"],
                          status["playing"]), ("abat.dprec", "ABAT", 0, False))
        self.assertEqual(status["duration_ms"], 60000)
        day = s.script("return new Date(arguments[0]).toISOString().slice(0, 10);",
                       status["start_ms"])
        window = wait_until(lambda: window_ids(f"ABAT \u2014 replay of abat.dprec, {day} "
                                               "\u2014 vmL2"), what="the window")[0]
        s.call("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 800})
        s.wait_for("return !document.getElementById('replay-bar').hidden;", what="the bar")

        # Space plays: the book fills and the position moves on.
        self.key(s, " ")
        wait_until(lambda: replay()["playing"], what="playing")
        s.wait_for("return document.querySelectorAll('#book-body td.bid-price').length >= 10;",
                   what="the ladder")
        wait_until(lambda: replay()["position_ms"] > 0, what="the position moving")
        # '.' pauses and steps; the position then holds.
        self.key(s, ".")
        wait_until(lambda: not replay()["playing"], what="paused by the step")
        held = replay()["position_ms"]
        # The right arrow seeks 5 s on; Home goes back to the start.
        self.key(s, "\ue014")
        wait_until(lambda: replay()["position_ms"] == held + 5000, what="5 s on")
        self.key(s, "\ue011")
        wait_until(lambda: replay()["position_ms"] == 0, what="back at the start")

        # The mouse: the play button plays and pauses.
        s.click("#replay-play")
        wait_until(lambda: replay()["playing"], what="playing from the button")
        s.click("#replay-play")
        wait_until(lambda: not replay()["playing"], what="paused from the button")
        self.assertEqual(s.invoke("connect", {"symbol": "X", "depth": 10}),
                         {"error": "Replaying a recording: connect is not available"})
        s.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        save_screenshot("replay-1280x800.png", window)


class AlertsInTheWindowTest(RelayWindowTestCase):
    """An alert rule set from the page on the simulator's live market: the
    alerts are listed in the window, and the desktop is told of them only
    while the window does not have the focus."""

    def notified(self):
        with open(self.notifications) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_alerts_are_listed_and_notified_while_the_window_is_away(self):
        self.notifications = tempfile.NamedTemporaryFile(prefix="notify-", suffix=".jsonl",
                                                         delete=False).name
        self.addCleanup(os.unlink, self.notifications)
        program = Program(self.driver, ["ABAT", "--remote", self.relay.l2_url],
                          notifications=self.notifications)
        self.addCleanup(program.end)
        s = program.session
        s.call("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 800})
        s.wait_for("return document.hasFocus();", what="the window's focus")
        # Every print of the live market sets off the rule.
        rule = {"highlight": {"mode": "shares", "shares": 1000, "median_multiple": 5},
                "tape": {"filter": False, "min_size": 0, "large_size": None},
                "alerts": [{"kind": "print", "symbol": "ABAT", "size": 1}]}
        self.assertEqual(s.invoke("set_watch_settings", {"settings": rule}), {"ok": None})
        s.wait_for("return document.querySelectorAll('#alert-list li').length >= 3;",
                   what="alerts listed")
        self.assertRegex(s.script("return document.querySelector('#alert-list li').textContent;"),
                         r"^\d\d:\d\d:\d\dABAT print of \d+ at \d+\.\d\d")
        s.wait_for("return document.querySelector('#book-body td.large') !== null;",
                   what="large size marked")
        s.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        save_screenshot("alerts-1280x800.png", window_ids("ABAT \u2014 vmL2")[0])
        self.assertEqual(self.notified(), [], "the window has the focus")

        s.call("POST", "/window/minimize", {})
        wait_until(lambda: self.notified(), what="a desktop notification")
        first = self.notified()[0]
        self.assertEqual(first["summary"], "ABAT alert")
        self.assertRegex(first["body"], r"^ABAT print of \d+ at \d+\.\d\d")
        # The watch settings are kept for the next start.
        with open(os.path.join(program.home(), ".config", "velmora", "depthpane-watch.json")) as f:
            self.assertEqual(json.load(f), rule)


# How many pixels of the chart's canvas are painted in the bids' hues and in
# the asks' (false until both are there).
CHART_PAINT = """
    const canvas = document.getElementById('chart-canvas');
    if (document.getElementById('chart-pane').hidden || canvas.width < 2) return false;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let bid = 0, ask = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (b > r + 40 && b > g) bid++;
      else if (r > b + 40 && g < r) ask++;
    }
    return bid > 100 && ask > 100 && {bid, ask};"""


def save_screenshot(name, window):
    """Keeps a picture of one window, with the window manager's frame and its
    title, as a test artifact."""
    directory = os.environ.get("DEPTHPANE_ARTIFACTS")
    if not directory:
        return
    os.makedirs(directory, exist_ok=True)
    info = subprocess.run(["xwininfo", "-frame", "-id", window], capture_output=True, text=True,
                          check=True).stdout
    x, y, width, height = (int(re.search(label + r":\s+(-?\d+)", info).group(1)) for label in
                           ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    screen = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    subprocess.run(["convert", "xwd:-", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    os.path.join(directory, name)], input=screen, check=True)


if __name__ == "__main__":
    unittest.main()
