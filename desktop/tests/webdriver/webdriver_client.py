"""A small W3C WebDriver client over plain HTTP and JSON (urllib), for the
desktop's journeys: it starts a driver program (WebKitWebDriver for the
program's own web views, chromedriver for Chromium) on a loopback port of
its own, opens one session and offers what the journeys do: run script,
find elements, click, type with real key input, switch windows, take
screenshots. Every wait is bounded by QV_PROGRAM_WAIT_SECONDS (120 by
default) and only ends a wait for something that never comes.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

WAIT = float(os.environ.get("QV_PROGRAM_WAIT_SECONDS", "120"))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The W3C key codes of the keys the journeys press.
KEYS = {"Enter": "\ue007", "Escape": "\ue00c", "Tab": "\ue004", "ArrowDown": "\ue015", "ArrowUp": "\ue013",
        "ArrowLeft": "\ue012", "ArrowRight": "\ue014", "Home": "\ue011", "End": "\ue010", "Backspace": "\ue003"}


class WebDriverError(Exception):
    pass


class Checks:
    """The checks of one run: a "FAIL ..." line for each failed one, a
    "SKIP ..." line for each part left out with its reason, and the summary
    line "N passed, N failed"."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL " + what, flush=True)
        return ok

    @staticmethod
    def skip(what):
        print("SKIP " + what, flush=True)

    def summary(self):
        """Prints the summary line; the exit code of the run."""
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        return 0 if self.failed == 0 else 1


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(predicate, budget=None):
    """The first true value of `predicate`, or None once the budget is spent."""
    deadline = time.monotonic() + (WAIT if budget is None else budget)
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.5)


class Driver:
    """A driver program and at most one session of it."""

    def __init__(self, program, env, log_path, args=()):
        self.port = free_port()
        self.log = open(log_path, "w+")
        self.process = subprocess.Popen([program, "--port=%d" % self.port, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        ready = wait_for(lambda: self.process.poll() is not None or self._ready())
        if not ready or self.process.poll() is not None:
            raise WebDriverError("%s did not get ready: %s" % (program, self.log_tail()))

    def _ready(self):
        try:
            return bool(self.request("GET", "/status")[1].get("ready"))
        except (OSError, AttributeError):
            return False

    def request(self, method, path, body=None):
        """(HTTP status, the answer's "value")."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=WAIT) as answer:
                return answer.status, json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"{}").get("value")

    def start(self, capabilities):
        status, value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        if status != 200 or not value or "sessionId" not in value:
            raise WebDriverError("no session (%s): %s\n%s" % (status, value, self.log_tail()))
        self.session = value["sessionId"]
        return value

    def command(self, method, path, body=None):
        status, value = self.request(method, "/session/%s%s" % (self.session, path), body)
        if status != 200:
            raise WebDriverError("%s %s: %s %s" % (method, path, status, value))
        return value

    # Pages and script.
    def get(self, url):
        return self.command("POST", "/url", {"url": url})

    def title(self):
        return self.command("GET", "/title")

    def script(self, source, *args):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)})

    def wait_script(self, source, *args):
        """The first true value `source` returns, or None after the budget."""
        return wait_for(lambda: self.script(source, *args))

    # Windows.
    def handles(self):
        return self.command("GET", "/window/handles")

    def switch(self, handle):
        return self.command("POST", "/window", {"handle": handle})

    def window_titled(self, title):
        """Switches to the window whose page has this title; its handle or None."""
        def look():
            for handle in self.handles():
                self.switch(handle)
                if self.title() == title:
                    return handle
            return None
        return wait_for(look)

    def set_window_size(self, width, height):
        return self.command("POST", "/window/rect", {"width": width, "height": height})

    # Elements.
    def find(self, css):
        """The first element `css` selects, or None."""
        status, value = self.request("POST", "/session/%s/element" % self.session,
                                     {"using": "css selector", "value": css})
        return value.get(ELEMENT) if status == 200 and isinstance(value, dict) else None

    def wait_find(self, css):
        return wait_for(lambda: self.find(css))

    def click(self, element):
        return self.command("POST", "/element/%s/click" % element, {})

    def text(self, element):
        return self.command("GET", "/element/%s/text" % element)

    def rect(self, element):
        return self.command("GET", "/element/%s/rect" % element)

    def type(self, element, text):
        return self.command("POST", "/element/%s/value" % element, {"text": text})

    def active(self):
        value = self.command("GET", "/element/active")
        return value[ELEMENT] if value else None

    def press(self, *keys):
        """Presses and releases each key (names of KEYS, or characters) as
        real key input to the focused element."""
        actions = []
        for key in keys:
            code = KEYS.get(key, key)
            actions += [{"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.command("DELETE", "/actions")

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.command("GET", "/screenshot")))
        return path

    def log_tail(self, size=3000):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-size:]

    def close(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session)
            except OSError:
                pass
            self.session = None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
