#!/usr/bin/python3
"""The program `quovanta` as a user meets it, each run a process of its own
with private XDG folders, on the X display and session bus it is started
under (xvfb-run -a dbus-run-session): the splash while the subsystems
start, the main window after them, a failed start on the splash closed with
its button, an exit while the start runs, the drain before the stop, and
the installer options. What a user sees is read from the windows the X
server shows (xdotool) and from screenshots; the program's log names each
step. Prints one "FAIL ..." line per failed check and a summary line.

  quovanta_program_check.py --quovanta BIN --fake FAKE --screens DIR
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT = float(os.environ.get("QV_PROGRAM_WAIT_SECONDS", "120"))
HERE = os.path.dirname(os.path.abspath(__file__))
SCREENSHOT = os.path.join(HERE, "..", "..", "..", "scripts", "screenshot.py")

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL " + what, flush=True)


class Run:
    """One start of the program with its own folders and stand-in packages."""

    def __init__(self, args, packages=(), extra_env=None):
        self.home = tempfile.mkdtemp(prefix="qv-program-")
        env = dict(os.environ)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"):
            path = os.path.join(self.home, name)
            os.makedirs(path, mode=0o700)
            env[name] = path
        env.update({"QUOVANTA_LOG": "info", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                    # The environment manager on a port of its own.
                    "YVO_BIND_ADDRESS": "127.0.0.1:0"})
        env.update(extra_env or {})
        self.env = env
        root = os.path.join(env["XDG_DATA_HOME"], "Quovanta", "subsystems")
        for package in packages:
            write_package(root, *package)
        self.lines = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen([ARGS.quovanta] + list(args), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stderr:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.lock.notify_all()
        with self.lock:
            self.lines.append(None)
            self.lock.notify_all()

    def wait_line(self, text):
        """The first log line holding `text`; None when the program ended or
        the wait's budget ran out first."""
        deadline = time.monotonic() + WAIT
        with self.lock:
            while True:
                for line in self.lines:
                    if line is not None and text in line:
                        return line
                if None in self.lines or time.monotonic() > deadline:
                    return None
                self.lock.wait(1)

    def log(self):
        with self.lock:
            return [line for line in self.lines if line is not None]

    def exit_code(self):
        try:
            code = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.reader.join()
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def check_exit(run, expected, what):
    """The program's exit code; a failure shows the code and the end of the
    log (a sanitizer's report among it)."""
    code = run.exit_code()
    check(code == expected, "%s (exit code %s): %s" % (what, code, "\n".join(run.log()[-60:])))


def write_package(root, package_id, options, manifest_extra):
    folder = os.path.join(root, package_id)
    os.makedirs(folder)
    shutil.copy(ARGS.fake, os.path.join(folder, "fake-subsystem"))
    manifest = {"id": package_id, "name": package_id, "version": "0.0.1", "protocolVersion": 1,
                "executable": "./fake-subsystem", "messaging": True,
                "arguments": ["--id", package_id] + list(options)}
    manifest.update(manifest_extra)
    with open(os.path.join(folder, "quovanta.subsystem.json"), "w") as out:
        json.dump(manifest, out)


def visible_window(name):
    """The X window id of a shown window titled exactly `name`, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if ids else None


def wait_for(predicate):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def press_close(splash):
    """Presses the splash page's Close button, which fills its bottom 64
    pixels, with the pointer."""
    if not splash:
        return
    x, y, width, height = geometry(splash)
    subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height - 30), "click", "1"])


def screenshot(name):
    path = os.path.join(ARGS.screens, name)
    subprocess.run([sys.executable, SCREENSHOT, path], check=False)
    return path


def settle():
    # Pages paint after their load: a shot taken at once may show the
    # window's blank ground. Only the screenshot waits for this.
    time.sleep(1.5)


def lifecycle(run):
    """The kinds of the lifecycle events the program logged, in order."""
    kinds = []
    for line in run.log():
        if "quovanta::lifecycle" in line:
            found = re.search(r'\\"kind\\":\\"(\w+)', line)
            if found:
                kinds.append(found.group(1))
    return kinds


def normal_start_drain_and_quit():
    slow = ("slow", ["--ready-after", "2500"], {})
    drainer = ("drainer", ["--drain", "valid"], {"drainBeforeApplications": True, "drainTimeoutMs": 10000})
    run = Run([], [slow, drainer])
    try:
        check(run.wait_line('"subsystemStarting\\",\\"subsystemId\\":\\"slow') is not None,
              "the start reaches the slow subsystem")
        splash = wait_for(lambda: visible_window("Starting Quovanta"))
        check(splash is not None, "the splash window is shown while the subsystems start")
        check(visible_window("Quovanta") is None, "the main window is hidden while the subsystems start")
        settle()
        screenshot("splash-starting.png")
        check(run.wait_line("handed over to the main window") is not None, "the boot hands over to the main window")
        check(wait_for(lambda: visible_window("Quovanta")) is not None, "the main window is shown after the start")
        check(wait_for(lambda: visible_window("Starting Quovanta") is None), "the splash window is hidden after it")
        settle()
        screenshot("main-window.png")
        second = subprocess.run([ARGS.quovanta, "quovanta://mount-copy/abc"], env=run.env, capture_output=True,
                                timeout=WAIT)
        check(second.returncode == 0, "a second start hands over and ends with 0: %s" % second.stderr[-400:])
        check(run.wait_line("a second start's link arrived") is not None and
              run.wait_line("quovanta://mount-copy/abc") is not None, "the running instance takes the second start's link")
        check(b"quovanta::setup" not in second.stderr, "the second start ran no set-up of its own")
        run.process.send_signal(signal.SIGTERM)
        check_exit(run, 0, "an exit request after the start exits with 0")
        log = run.log()
        drain = next((i for i, l in enumerate(log) if "fake-subsystem drainer: read" in l and '"drain"' in l), None)
        stop = next((i for i, l in enumerate(log) if "fake-subsystem drainer: read" in l and '"stop"' in l), None)
        check(drain is not None, "the subsystem that opted in is asked to drain")
        check(drain is not None and stop is not None and drain < stop, "the drain comes before the stop")
        slow_lines = [l for l in log if "fake-subsystem slow: read" in l]
        check(not any('"drain"' in l for l in slow_lines), "a subsystem that did not opt in gets no drain")
        check(any('"stop"' in l for l in slow_lines), "every subsystem is stopped")
        kinds = lifecycle(run)
        check(kinds.count("starting") == 1 and kinds[-1] == "stopped", "one start, and the stop ends it: %s" % kinds)
    finally:
        run.close()


def failed_start_closed_from_the_splash():
    broken = ("broken", ["--exit-before-ready", "3"], {"required": True})
    run = Run([], [broken])
    try:
        check(run.wait_line('\\"kind\\":\\"failed\\"') is not None, "a required subsystem's failure fails the start")
        splash = wait_for(lambda: visible_window("Starting Quovanta"))
        check(splash is not None, "the splash window stays shown after the failure")
        check(visible_window("Quovanta") is None, "the main window is never shown after a failed start")
        settle()
        screenshot("splash-failed.png")
        press_close(splash)
        check_exit(run, 1, "closing a failed start exits with 1")
    finally:
        run.close()


def set_up_failure_shown_on_the_splash():
    zero = ("zero", [], {"required": True, "startupTimeoutMs": 0})
    run = Run([], [zero])
    try:
        check(run.wait_line("the start failed") is not None, "a refused package fails the start")
        check(wait_for(lambda: visible_window("Starting Quovanta")) is not None, "the splash shows the failure")
        check(run.wait_line("Subsystem lifecycle deadlines must be positive") is not None, "the failure names its cause")
        settle()
        screenshot("splash-setup-failed.png")
        press_close(visible_window("Starting Quovanta"))
        check_exit(run, 1, "closing a failed set-up exits with 1")
    finally:
        run.close()


def exit_during_the_start():
    never = ("never", ["--ready", "never"], {"startupTimeoutMs": 3000})
    run = Run([], [never])
    try:
        check(run.wait_line('"subsystemStarting\\",\\"subsystemId\\":\\"never') is not None, "the start is under way")
        run.process.send_signal(signal.SIGTERM)
        run.process.send_signal(signal.SIGTERM)
        check_exit(run, 0, "an exit during the start exits with 0 once the start has ended")
        log = run.log()
        check(not any("handed over" in l for l in log), "no hand-over once the shutdown has begun")
        kinds = lifecycle(run)
        check("running" in kinds and "stopping" in kinds and kinds.index("running") < kinds.index("stopping"),
              "the stop waits for the start to end: %s" % kinds)
        check(kinds.count("stopping") == 1, "one shutdown for two exit requests")
    finally:
        run.close()


def installer_options():
    for option in ("--extract-application", "--install-mount-defaults", "--configure-mount-sql-codex",
                   "--configure-mount-sql-claude", "--migrate-vscode-extensions"):
        run = Run([option, "x"])
        try:
            code = run.exit_code()
            log = run.log()
            check(code == 1, option + " exits with 1")
            check(log == ["Quovanta installer operation failed: " + option + " is not yet available"],
                  option + " reports itself: %s" % log)
        finally:
            run.close()


def no_display():
    run = Run([], extra_env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
    try:
        check_exit(run, 101, "a start without a display is a fatal stop")
        check(any(l.startswith("quovanta: the application could not be built: ") for l in run.log()),
              "the fatal stop says why: %s" % run.log()[-3:])
    finally:
        run.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--quovanta", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--screens", required=True)
    parser.add_argument("--only", default="")
    ARGS = parser.parse_args()
    os.makedirs(ARGS.screens, exist_ok=True)
    for scenario in (installer_options, no_display, normal_start_drain_and_quit, failed_start_closed_from_the_splash,
                     set_up_failure_shown_on_the_splash, exit_during_the_start):
        if ARGS.only and ARGS.only != scenario.__name__:
            continue
        scenario()
    print("%d passed, %d failed" % (passed, failed), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
