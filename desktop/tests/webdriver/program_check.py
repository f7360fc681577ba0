#!/usr/bin/python3
"""The program `quovanta` driven by an independent WebDriver client: Debian's
WebKitWebDriver starts the program (and a one-window probe of the web-view
shell) itself, and the W3C client beside this file (webdriver_client.py,
plain HTTP and JSON) reads what a user sees in the windows (page titles,
page text), presses the splash page's Close button and calls the
notification command from the main window's page. A shell that does not
allow automation (as in a release build) must refuse the driver's session.
Runs on the X display and session bus it is started under (xvfb-run -a
dbus-run-session); prints one "FAIL ..." line per failed check and a summary
line.

  program_check.py --driver WebKitWebDriver --quovanta BIN --probe BIN --fake FAKE
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from desktop_checks import check, end_process, private_environment, run_scenarios, write_package  # noqa: E402
from webdriver_client import Driver, WebDriverError, wait_for  # noqa: E402

FAKE_NOTIFICATIONS = os.path.join(HERE, "..", "notifications", "fake_notifications.py")
# WebKit answers nothing to a session it does not allow, and the driver
# waits on: a session request still unanswered after this long (with its
# program running) counts as refused. A slow machine cannot turn a refusal
# into a session, only the other way round, and the allowed run beside it
# shows that a session does start.
REFUSAL_WAIT = float(os.environ.get("QV_WEBDRIVER_REFUSAL_SECONDS", "10"))


class DrivenProgram:
    """WebKitWebDriver with private XDG folders for the program it starts,
    stand-in subsystem packages and installed applications in them."""

    def __init__(self, packages=(), applications=()):
        self.home, env = private_environment("qv-webdriver-")
        root = os.path.join(env["XDG_DATA_HOME"], "Quovanta", "subsystems")
        for package in packages:
            write_package(root, ARGS.fake, *package)
        for application in applications:
            write_application(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "applications"), *application)
        self.driver = Driver(ARGS.driver, env, os.path.join(self.home, "driver.log"))

    def start(self, binary, args=()):
        """The session, or the refusal's text."""
        try:
            self.driver.start({"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}})
            return None
        except WebDriverError as error:
            return str(error)

    def start_unanswered(self, binary, args):
        """Whether a session request is still unanswered after REFUSAL_WAIT
        seconds (the driver is ended after it, which ends the request)."""
        answered = threading.Event()

        def ask():
            try:
                self.start(binary, args)
            except OSError:
                pass
            answered.set()

        threading.Thread(target=ask, daemon=True).start()
        return not answered.wait(REFUSAL_WAIT)

    def drive_quovanta(self):
        """The driver once the program has taken its session (checked), else
        None."""
        refused = self.start(ARGS.quovanta)
        check(refused is None, "a test build's program takes the driver's session: %s" % refused)
        return None if refused else self.driver

    def invoke(self, command, args):
        """A command called from the page as its own scripts call it: the
        answer as {"answer": ...} or {"refused": text}."""
        return self.driver.command("POST", "/execute/async", {"script": (
            "const done = arguments[arguments.length - 1];"
            "window.quovanta.invoke(arguments[0], arguments[1])"
            ".then((answer) => done({answer}), (refused) => done({refused: String(refused)}));"),
            "args": [command, args]})

    def windows(self):
        """{page title: window handle} of every window the program has."""
        found = {}
        for handle in self.driver.handles():
            self.driver.switch(handle)
            found[self.driver.title()] = handle
        return found

    def program_pid(self):
        """The program the driver started (its child)."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as stat:
                        fields = stat.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.driver.process.pid:
                    return int(entry)
        return None

    def end_program(self):
        """Asks the program to exit as a user's exit request does; whether
        it has ended."""
        pid = self.program_pid()
        if pid is None:
            return False
        os.kill(pid, signal.SIGTERM)
        return gone(pid)

    def close(self):
        pid = self.program_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        self.driver.close()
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
    def ended():
        try:
            with open("/proc/%d/stat" % pid) as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True
    return bool(wait_for(ended))


BODY_TEXT = "return document.body ? document.body.innerText : ''"
READY = "const s = document.querySelector('.status-text'); return s && s.textContent.startsWith('Ready') && s.textContent"


def main_window_after_the_start():
    program = DrivenProgram([("plain", [], {})])
    try:
        driver = program.drive_quovanta()
        if driver is None:
            return

        def both_windows():
            found = program.windows()
            return found if {"Quovanta", "Starting Quovanta"} <= set(found) else None

        windows = wait_for(both_windows) or program.windows()
        check({"Quovanta", "Starting Quovanta"} <= set(windows),
              "the driver sees the splash and the main window: %s" % sorted(windows))
        if "Quovanta" not in windows:
            return
        driver.switch(windows["Quovanta"])
        shown = driver.wait_script("return document.visibilityState === 'visible' && document.readyState === 'complete'")
        check(shown is True, "the main window's page is shown to the user")
        text = driver.wait_script(BODY_TEXT)
        check(bool(text) and "Welcome" in text, "the main window shows the workbench: %r" % (text or "")[:300])
        status = driver.wait_script(READY)
        check(bool(status), "the workbench's status bar reads Ready after the start: %r" % status)
        driver.switch(windows["Starting Quovanta"])
        check(driver.script("return document.visibilityState") == "hidden",
              "the splash is hidden once the main window is shown")
        heading = driver.script("return document.querySelector('h1').textContent")
        check(heading == "Quovanta", "the splash's heading reads Quovanta: %r" % heading)
        check(program.end_program(), "the driven program ends on an exit request")
    finally:
        program.close()


def notification_from_the_main_window():
    service = NotificationService()
    check(service.serving is True, "the notification service is on the session bus")
    program = DrivenProgram(applications=[("dev.quovanta.notes", ["notification:show"]), ("dev.quovanta.quiet", [])])
    try:
        driver = program.drive_quovanta()
        if driver is None:
            return
        main = wait_for(lambda: program.windows().get("Quovanta"))
        check(main is not None, "the driver reaches the main window")
        if main is None:
            return
        driver.switch(main)
        # The workbench has looked up the installed applications once its
        # status bar is ready.
        driver.wait_script(READY)
        shown = program.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.notes", "request": {"title": "  Build  ", "body": "3 files <saved> & done\n"}})
        check(shown == {"answer": None}, "the notification command answers null: %s" % shown)
        call = service.next_call() if shown == {"answer": None} else None
        check(call is not None and call["app"] == "Quovanta" and call["summary"] == "Build" and
              call["body"] == "3 files <saved> & done" and call["hints"] == {"desktop-entry": "quovanta"},
              "the notification service shows the trimmed title and body: %s" % call)
        refused = program.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.quiet", "request": {"body": "x"}})
        check(refused == {"refused": "application dev.quovanta.quiet does not have permission notification:show"},
              "an application without the permission is refused: %s" % refused)
        service.close()
        missing = program.invoke("application_notification_show", {
            "applicationId": "dev.quovanta.notes", "request": ["T", "b"]})
        check(missing == {"refused": "could not show notification: no notification service"},
              "without a notification service the page hears why: %s" % missing)
        check(program.end_program(), "the driven program ends on an exit request")
    finally:
        program.close()
        if service.process.poll() is None:
            service.close()


def failed_start_closed_through_the_driver():
    program = DrivenProgram([("broken", ["--exit-before-ready", "3"], {"required": True})])
    try:
        driver = program.drive_quovanta()
        if driver is None:
            return
        failure = driver.wait_script(
            "return document.title === 'Starting Quovanta' && document.body.classList.contains('failed') && "
            "document.getElementById('status').textContent")
        check(bool(failure) and failure.startswith("Platform startup failed: ") and
              "broken" in failure and "exited before it was ready (exit status 3)" in failure,
              "the splash says why the start failed, naming the subsystem: %r" % failure)
        button = driver.find("#close")
        check(button is not None, "the failed start's splash has its Close button")
        if button is None:
            return
        check(driver.command("GET", "/element/%s/displayed" % button) is True, "the Close button is shown to the user")
        pid = program.program_pid()
        try:
            driver.click(button)
        except WebDriverError as error:
            # The click ends the program: its window, or the whole browser
            # the driver talks to, may be gone before the driver answers.
            check("no such window" in str(error) or "'unknown error'" in str(error),
                  "the click on Close is answered: %s" % error)
        check(pid is not None and gone(pid), "pressing Close ends the program")
    finally:
        program.close()


def automation_only_where_the_shell_allows_it():
    for allowed in (True, False):
        program = DrivenProgram()
        try:
            data = os.path.join(program.home, "probe-data")
            if allowed:
                refused = program.start(ARGS.probe, ["--automation", "--data", data])
                check(refused is None, "a shell that allows automation takes the session: %s" % refused)
                if refused is None:
                    check(program.driver.title() == "Probe", "the driver reads the probe's title")
                    check(program.driver.wait_script(BODY_TEXT) == "Probe page", "the driver reads the probe's page")
            else:
                unanswered = program.start_unanswered(ARGS.probe, ["--data", data])
                check(program.program_pid() is not None, "the driver started the probe")
                check(unanswered and program.driver.session is None,
                      "a shell that does not allow automation refuses the session")
        finally:
            program.close()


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
