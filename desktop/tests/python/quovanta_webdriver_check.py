#!/usr/bin/python3
"""The program `quovanta` driven by an independent WebDriver client: Debian's
WebKitWebDriver starts the program (and a one-window probe of the web-view
shell) itself, and this W3C WebDriver client, plain HTTP and JSON, reads
what a user sees in the windows (page titles, page text) and presses the
splash page's Close button. A shell that does not allow automation (as in
a release build) must refuse the driver's session. Runs on the X display
and session bus it is started under (xvfb-run -a dbus-run-session); prints
one "FAIL ..." line per failed check and a summary line.

  quovanta_webdriver_check.py --driver WebKitWebDriver --quovanta BIN --probe BIN --fake FAKE
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from desktop_checks import WAIT, check, end_process, private_environment, run_scenarios, write_package

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_NOTIFICATIONS = os.path.join(HERE, "..", "notifications", "fake_notifications.py")
# WebKit answers nothing to a session it does not allow and the driver waits
# on: a session request still unanswered after this long (with its program
# running) counts as refused. A slow machine cannot turn a refusal into a
# session, only the other way round, and the allowed run beside it shows
# that a session does start.
REFUSAL_WAIT = float(os.environ.get("QV_WEBDRIVER_REFUSAL_SECONDS", "20"))

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Driver:
    """WebKitWebDriver on a loopback port of its own, with private XDG
    folders for the programs it starts."""

    def __init__(self, packages=(), applications=()):
        self.home, env = private_environment("qv-webdriver-")
        root = os.path.join(env["XDG_DATA_HOME"], "Quovanta", "subsystems")
        for package in packages:
            write_package(root, ARGS.fake, *package)
        for application in applications:
            write_application(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "applications"), *application)
        self.port = free_port()
        self.log = open(os.path.join(self.home, "driver.log"), "w+")
        self.process = subprocess.Popen([ARGS.driver, "--port=%d" % self.port], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if self.request("GET", "/status")[1].get("ready"):
                    return
            except OSError:
                pass
            time.sleep(0.1)

    def request(self, method, path, body=None, timeout=WAIT):
        """(HTTP status, the answer's "value"); (None, None) when no answer
        came in `timeout` seconds."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, json.loads(answer.read() or b"{}").get("value")
        except TimeoutError:
            return None, None
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"{}").get("value")

    def start(self, binary, args=(), timeout=WAIT):
        status, value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}, timeout)
        if status == 200 and value and "sessionId" in value:
            self.session = value["sessionId"]
        return status, value

    def command(self, method, path, body=None):
        return self.request(method, "/session/%s%s" % (self.session, path), body)

    def script(self, source, *args):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)})[1]

    def invoke(self, command, args):
        """A command called from the page as its own scripts call it: the
        answer as {"answer": ...} or {"refused": text}."""
        return self.command("POST", "/execute/async", {"script": (
            "const done = arguments[arguments.length - 1];"
            "window.quovanta.invoke(arguments[0], arguments[1])"
            ".then((answer) => done({answer}), (refused) => done({refused: String(refused)}));"),
            "args": [command, args]})[1]

    def windows(self):
        """{page title: window handle} of every window the program has."""
        handles = self.command("GET", "/window/handles")[1] or []
        found = {}
        for handle in handles:
            self.command("POST", "/window", {"handle": handle})
            found[self.command("GET", "/title")[1]] = handle
        return found

    def switch(self, handle):
        return self.command("POST", "/window", {"handle": handle})[0] == 200

    def wait_script(self, source):
        """The first true value `source` returns, or None once the wait's
        budget ran out."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = self.script(source)
            if value:
                return value
            time.sleep(0.2)
        return None

    def program_pid(self):
        """The program the driver started (its child)."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as stat:
                        fields = stat.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.process.pid:
                    return int(entry)
        return None

    def driver_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-3000:]

    def close(self):
        if self.session:
            self.request("DELETE", "/session/" + self.session)
        self.process.terminate()
        end_process(self.process)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def write_application(root, application_id, permissions):
    """An installed application of one page with these permissions."""
    folder = os.path.join(root, application_id)
    os.makedirs(folder)
    with open(os.path.join(folder, "index.html"), "w") as out:
        out.write("<p>" + application_id + "</p>")
    with open(os.path.join(folder, "quovanta.package.json"), "w") as out:
        json.dump({"manifestVersion": 1, "id": application_id, "name": application_id, "version": "1.0.0",
                   "publisher": "Quovanta tests", "engines": {"quovanta": "*"}, "main": "./index.html",
                   "contributes": {}, "permissions": permissions}, out)


class NotificationService:
    """The desktop's notification service on the session bus (the Python
    one of the notifier's tests); it records every Notify call."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, FAKE_NOTIFICATIONS], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.serving = json.loads(self.process.stdout.readline() or "{}").get("serving")

    def next_call(self):
        line = self.process.stdout.readline()
        return json.loads(line) if line else None

    def close(self):
        end_process(self.process)
        self.process.stdout.close()


def gone(pid):
    """Whether the process has ended (a bounded wait)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.1)
    return False


BODY_TEXT = "return document.body ? document.body.innerText : ''"


def main_window_after_the_start():
    driver = Driver([("plain", [], {})])
    try:
        status, value = driver.start(ARGS.quovanta)
        check(status == 200 and driver.session, "a test build's program takes the driver's session: %s %s\n%s"
              % (status, value, driver.driver_log()))
        if not driver.session:
            return
        windows = {}
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not {"Quovanta", "Starting Quovanta"} <= set(windows):
            windows = driver.windows()
            time.sleep(0.2)
        check({"Quovanta", "Starting Quovanta"} <= set(windows),
              "the driver sees the splash and the main window: %s" % sorted(windows))
        if "Quovanta" not in windows:
            return
        driver.switch(windows["Quovanta"])
        shown = driver.wait_script("return document.visibilityState === 'visible' && document.readyState === 'complete'")
        check(shown is True, "the main window's page is shown to the user")
        text = driver.wait_script(BODY_TEXT)
        check(bool(text) and "Welcome" in text, "the main window shows the workbench: %r" % (text or "")[:300])
        status = driver.wait_script("const s = document.querySelector('.status-text');"
                                    "return s && s.textContent.startsWith('Ready') && s.textContent")
        check(bool(status), "the workbench's status bar reads Ready after the start: %r" % status)
        driver.switch(windows["Starting Quovanta"])
        check(driver.script("return document.visibilityState") == "hidden",
              "the splash is hidden once the main window is shown")
        heading = driver.script("return document.querySelector('h1').textContent")
        check(heading == "Quovanta", "the splash's heading reads Quovanta: %r" % heading)
        pid = driver.program_pid()
        check(pid is not None, "the driver started the program")
        if pid:
            os.kill(pid, signal.SIGTERM)
            check(gone(pid), "the driven program ends on an exit request")
    finally:
        driver.close()


def notification_from_the_main_window():
    service = NotificationService()
    check(service.serving is True, "the notification service is on the session bus")
    driver = Driver(applications=[("dev.quovanta.notes", ["notification:show"]), ("dev.quovanta.quiet", [])])
    try:
        driver.start(ARGS.quovanta)
        check(driver.session is not None, "the program takes the driver's session")
        if not driver.session:
            return
        main = None
        deadline = time.monotonic() + WAIT
        while main is None and time.monotonic() < deadline:
            main = driver.windows().get("Quovanta")
            time.sleep(0.2)
        check(main is not None and driver.switch(main), "the driver reaches the main window")
        # The workbench has looked up the installed applications once its
        # status bar is ready.
        driver.wait_script("const s = document.querySelector('.status-text');"
                           "return s && s.textContent.startsWith('Ready')")
        shown = driver.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.notes", "request": {"title": "  Build  ", "body": "3 files <saved> & done\n"}})
        check(shown == {"answer": None}, "the notification command answers null: %s" % shown)
        call = service.next_call() if shown == {"answer": None} else None
        check(call is not None and call["app"] == "Quovanta" and call["summary"] == "Build" and
              call["body"] == "3 files <saved> & done" and call["hints"] == {"desktop-entry": "quovanta"},
              "the notification service shows the trimmed title and body: %s" % call)
        refused = driver.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.quiet", "request": {"body": "x"}})
        check(refused == {"refused": "application dev.quovanta.quiet does not have permission notification:show"},
              "an application without the permission is refused: %s" % refused)
        service.close()
        missing = driver.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.notes", "request": ["T", "b"]})
        check(missing == {"refused": "could not show notification: no notification service"},
              "without a notification service the page hears why: %s" % missing)
        pid = driver.program_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
            check(gone(pid), "the driven program ends on an exit request")
    finally:
        driver.close()
        if service.process.poll() is None:
            service.close()


def failed_start_closed_through_the_driver():
    driver = Driver([("broken", ["--exit-before-ready", "3"], {"required": True})])
    try:
        status, value = driver.start(ARGS.quovanta)
        check(status == 200 and driver.session, "the program takes the driver's session: %s %s" % (status, value))
        if not driver.session:
            return
        failure = driver.wait_script(
            "return document.title === 'Starting Quovanta' && document.body.classList.contains('failed') && "
            "document.getElementById('status').textContent")
        check(bool(failure) and failure.startswith("Platform startup failed: ") and
              "exited before becoming ready" in failure, "the splash says why the start failed: %r" % failure)
        button = driver.command("POST", "/element", {"using": "css selector", "value": "#close"})[1] or {}
        element = next(iter(button.values()), None)
        check(element is not None, "the failed start's splash has its Close button")
        check(driver.command("GET", "/element/%s/displayed" % element)[1] is True if element else False,
              "the Close button is shown to the user")
        pid = driver.program_pid()
        if element:
            driver.command("POST", "/element/%s/click" % element, {})
        check(pid is not None and gone(pid), "pressing Close ends the program")
    finally:
        driver.close()


def automation_only_where_the_shell_allows_it():
    for allowed in (True, False):
        driver = Driver()
        try:
            data = os.path.join(driver.home, "probe-data")
            args = (["--automation"] if allowed else []) + ["--data", data]
            status, value = driver.start(ARGS.probe, args, WAIT if allowed else REFUSAL_WAIT)
            if allowed:
                check(status == 200 and driver.session, "a shell that allows automation takes the session: %s %s"
                      % (status, value))
                if driver.session:
                    check(driver.command("GET", "/title")[1] == "Probe", "the driver reads the probe's title")
                    check(driver.wait_script(BODY_TEXT) == "Probe page", "the driver reads the probe's page")
            else:
                check(driver.program_pid() is not None, "the driver started the probe")
                check(not driver.session, "a shell that does not allow automation refuses the session: %s %s"
                      % (status, value))
        finally:
            pid = driver.program_pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
            driver.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--quovanta", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--only", default="")
    ARGS = parser.parse_args()
    return run_scenarios((automation_only_where_the_shell_allows_it, main_window_after_the_start,
                          notification_from_the_main_window, failed_start_closed_through_the_driver), ARGS.only)


if __name__ == "__main__":
    sys.exit(main())
