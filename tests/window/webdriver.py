"""A small W3C WebDriver client for WebKitWebDriver, and the processes the
window tests run: the relay simulator and the program under the driver."""

import json
import os
import re
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class WebDriverError(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body}")
        self.body = body


class Relay:
    """depthpane-relay on a free loopback port; it can be killed and started
    again on the same port, as a relay that crashes and comes back."""

    def __init__(self, *extra):
        self.extra = extra
        self.log = tempfile.NamedTemporaryFile(prefix="relay-", suffix=".log", delete=False)
        self.process = None
        self._start("0")
        match = wait_until(lambda: re.search(r"listening on (ws://[0-9.:]+)", self.output()),
                           what="the relay's listening line")
        self.base = match.group(1)
        self.l2_url = self.base + "/api/ws/l2"
        self.luld_url = self.base + "/api/ws/luld"

    def _start(self, port):
        self.process = subprocess.Popen(
            [os.environ["DEPTHPANE_RELAY"], "--address", "127.0.0.1", "--port", port, *self.extra],
            stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        """Ends the relay at once, its connections cut without a goodbye."""
        self.process.kill()
        self.process.wait(10)

    def restart(self):
        """A relay again on the same port, after kill()."""
        listening = self.output().count("listening on")
        self._start(self.base.rsplit(":", 1)[1])
        wait_until(lambda: self.output().count("listening on") > listening,
                   what="the restarted relay's listening line")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        os.unlink(self.log.name)


class Driver:
    """WebKitWebDriver on a free port, driving one program per session."""

    def __init__(self):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="webdriver-", suffix=".log", delete=False)
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._ready, what="WebKitWebDriver")

    def _ready(self):
        try:
            return self.request("GET", "/status")["ready"]
        except (OSError, WebDriverError):
            return False

    def output(self):
        """What the driver and the programs it started wrote."""
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, timeout=3600):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null")["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.code, error.read().decode(errors="replace")) from None

    def start(self, binary, args):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        return Session(self, self.request("POST", "/session", capabilities)["sessionId"])

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        os.unlink(self.log.name)


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.path = f"/session/{session_id}"

    def call(self, method, path="", body=None):
        return self.driver.request(method, self.path + path, body)

    def script(self, source, *args):
        """Runs `source` as a function body in the page and returns its value."""
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """Runs `source` with `done` (the last argument) to call with the result."""
        body = "const done = arguments[arguments.length - 1];\n" + source
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def invoke(self, command, args=None):
        """A bridge call from the page: {"ok": result} or {"error": text}."""
        return self.async_script(
            "window.depthpane.invoke(arguments[0], arguments[1])"
            ".then(r => done({ok: r}), e => done({error: e}));", command, args)

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        self.call("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self.call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def wait_for(self, source, *args, timeout=15.0, what=None):
        return wait_until(lambda: self.script(source, *args), timeout=timeout,
                          what=what or source)

    def end(self):
        try:
            self.call("DELETE")
        except WebDriverError:
            pass  # the program already closed its window
