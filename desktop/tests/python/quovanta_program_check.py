#!/usr/bin/python3
"""The program `quovanta` as a user meets it, each run a process of its own
with private XDG folders, on the X display and session bus it is started
under (xvfb-run -a dbus-run-session): the splash while the subsystems
start, the main window after them, a failed start on the splash closed with
its button, an exit while the start runs, the drain before the stop, and
the installer options, the tray's menu as a desktop panel reads it and its
Quit. What a user sees is read from the windows the X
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
import threading
import time

from desktop_checks import WAIT, check, end_process, private_environment, run_scenarios, write_package

HERE = os.path.dirname(os.path.abspath(__file__))
SCREENSHOT = os.path.join(HERE, "..", "..", "..", "scripts", "screenshot.py")
FAKE_WATCHER = os.path.join(HERE, "..", "tray", "fake_watcher.py")

class Run:
    """One start of the program with its own folders and stand-in packages."""

    def __init__(self, args, packages=(), extra_env=None):
        self.home, env = private_environment("qv-program-")
        env.update(extra_env or {})
        self.env = env
        root = os.path.join(env["XDG_DATA_HOME"], "Quovanta", "subsystems")
        for package in packages:
            write_package(root, ARGS.fake, *package)
        install_recording_client(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "applications"), self.home)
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


def install_recording_client(applications, home):
    """The Platform application's desktop client as a stand-in that writes
    its arguments, one a line, to a file of its own in `home`."""
    bin_dir = os.path.join(applications, "dev.quovanta.platforms", "bin")
    os.makedirs(bin_dir)
    client = os.path.join(bin_dir, "quovanta-client")
    with open(client, "w") as out:
        out.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/client.$$.part" && mv "%s/client.$$.part" "%s/client.$$.args"\n'
                  % (home, home, home))
    os.chmod(client, 0o755)


def client_starts(run):
    """The argument lists the recording client was started with so far."""
    starts = []
    for name in sorted(os.listdir(run.home)):
        if name.startswith("client.") and name.endswith(".args"):
            with open(os.path.join(run.home, name)) as record:
                starts.append(record.read().splitlines())
    return starts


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
    """Presses the splash page's Close button with the pointer, where the
    screen shows it: the splash's pixels of the button's red ground (the page
    places it under the failure text, whose length moves it)."""
    if not splash:
        return False
    x, y, width, height = geometry(splash)
    spot = find_colour(x, y, width, height, (0xA7, 0x35, 0x40))
    if spot is None:
        return False
    subprocess.run(["xdotool", "mousemove", str(spot[0]), str(spot[1]), "click", "1"])
    return True


def find_colour(x, y, width, height, rgb):
    """The middle of the pixels of one colour inside a rectangle of the
    screen, or None; read through GDK as scripts/screenshot.py reads it."""
    probe = (
        "import sys, gi\n"
        "gi.require_version('Gdk', '3.0')\n"
        "from gi.repository import Gdk\n"
        "x, y, w, h, r, g, b = map(int, sys.argv[1:])\n"
        "pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)\n"
        "data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()\n"
        "xs, ys = [], []\n"
        "for row in range(h):\n"
        "    for col in range(w):\n"
        "        i = row * stride + col * n\n"
        "        if abs(data[i] - r) < 8 and abs(data[i + 1] - g) < 8 and abs(data[i + 2] - b) < 8:\n"
        "            xs.append(col); ys.append(row)\n"
        "if xs:\n"
        "    print(x + (min(xs) + max(xs)) // 2, y + (min(ys) + max(ys)) // 2)\n"
    )
    out = subprocess.run([sys.executable, "-c", probe, str(x), str(y), str(width), str(height), *map(str, rgb)],
                         capture_output=True, text=True).stdout.split()
    return (int(out[0]), int(out[1])) if len(out) == 2 else None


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


class Panel:
    """A desktop panel's tray host on the session bus (the Python
    StatusNotifierWatcher of the tray's tests): it takes the program's item,
    reads its menu and clicks as a user does. Its answers are JSON lines."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, FAKE_WATCHER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.answers = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.answers.append(json.loads(line))
                self.lock.notify_all()

    def wait(self, key):
        """The first answer holding `key` not taken yet, or None once the
        wait's budget ran out."""
        deadline = time.monotonic() + WAIT
        with self.lock:
            while True:
                for i, answer in enumerate(self.answers):
                    if key in answer:
                        return self.answers.pop(i)
                if time.monotonic() > deadline or self.process.poll() is not None:
                    return None
                self.lock.wait(1)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        end_process(self.process)


def tray_menu_and_quit():
    panel = Panel()
    run = None
    try:
        check(panel.wait("watching") is not None, "the tray host is on the session bus")
        drainer = ("drainer", ["--drain", "valid"], {"drainBeforeApplications": True, "drainTimeoutMs": 10000})
        run = Run([], [drainer, ("plain", [], {})])
        item = panel.wait("registered")
        check(item is not None and item["id"] == "quovanta" and item["tooltip"] == "Quovanta",
              "the program's icon is registered with the tray host, with its tooltip: %s" % item)
        check(run.wait_line("handed over to the main window") is not None, "the start reaches the main window")
        panel.send("layout")
        layout = panel.wait("layout")
        entries = [(c.get("label"), c.get("enabled")) for c in (layout or {}).get("layout", {}).get("children", [])]
        check(entries == [("Show", True), ("Quit", True)], "the tray menu shows Show and Quit: %s" % entries)
        check(not any("running without a tray" in l for l in run.log()), "the program found its tray host")
        panel.send("click Quit")
        check(panel.wait("sent") is not None, "the panel clicks Quit")
        check_exit(run, 0, "Quit in the tray exits with 0")
        log = run.log()
        drain = next((i for i, l in enumerate(log) if "fake-subsystem drainer: read" in l and '"drain"' in l), None)
        stops = {}
        for i, l in enumerate(log):
            found = re.search(r"fake-subsystem (\w+): read", l)
            if found and '"stop"' in l:
                stops.setdefault(found.group(1), i)
        check(drain is not None and stops and drain < min(stops.values()), "Quit drains before it stops")
        check({"drainer", "plain"} <= set(stops), "Quit stops every subsystem: %s" % sorted(stops))
        kinds = lifecycle(run)
        check(kinds and kinds[-1] == "stopped", "the stop ends the run: %s" % kinds)
    finally:
        if run:
            run.close()
        panel.close()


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
        second = subprocess.run([ARGS.quovanta, "quovanta://127.0.0.1:4876"], env=run.env,
                                capture_output=True, timeout=WAIT)
        check(second.returncode == 0, "a second start with a server link ends with 0: %s" % second.stderr[-400:])
        started = wait_for(lambda: client_starts(run))
        check(started and len(started) == 1 and started[0][:4] == ["-s", "127.0.0.1:4876", "-t", "127.0.0.1:4876"],
              "the running instance starts the desktop client for the second start's server link only: %s" % started)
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


def server_link_at_the_first_start():
    run = Run(["quovanta://127.0.0.1:4875$First"], [])
    try:
        started = wait_for(lambda: client_starts(run))
        check(started and started[0][:4] == ["-s", "127.0.0.1:4875", "-t", "First"] and started[0][-1] == "-m",
              "a first start's server link starts the desktop client: %s" % started)
        check(run.wait_line("handed over to the main window") is not None, "the start goes on to the main window")
        run.process.send_signal(signal.SIGTERM)
        check_exit(run, 0, "an exit request after a server link's start exits with 0")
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
        check(press_close(splash), "the failed start's splash shows its Close button")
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
        check(press_close(visible_window("Starting Quovanta")), "the failed set-up's splash shows its Close button")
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
    # One argument too few for each: the operation's usage error, no window.
    usage = {
        "--extract-application": "--extract-application requires an archive path and destination path",
        "--install-mount-defaults": "--install-mount-defaults requires a defaults directory",
        "--configure-mount-sql-codex":
            "--configure-mount-sql-codex requires install|remove and the absolute installed connector path",
        "--configure-mount-sql-claude":
            "--configure-mount-sql-claude requires install|remove and the absolute installed connector path",
        "--migrate-vscode-extensions":
            "--migrate-vscode-extensions requires a payload directory, VS Code CLI path, and optional --profile name",
    }
    for option, text in usage.items():
        run = Run([option] if option == "--install-mount-defaults" else [option, "x"])
        try:
            code = run.exit_code()
            log = run.log()
            check(code == 1, option + " exits with 1")
            check(log == ["Quovanta installer operation failed: " + text], option + " reports itself: %s" % log)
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
    return run_scenarios((installer_options, no_display, normal_start_drain_and_quit, server_link_at_the_first_start,
                          failed_start_closed_from_the_splash, set_up_failure_shown_on_the_splash,
                          exit_during_the_start, tray_menu_and_quit), ARGS.only)


if __name__ == "__main__":
    sys.exit(main())
