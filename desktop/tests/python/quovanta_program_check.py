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

from desktop_checks import (WAIT, check, end_process, private_environment, run_scenarios, visible_window, wait_for,
                            web_processes, write_package)

HERE = os.path.dirname(os.path.abspath(__file__))
SCREENSHOT = os.path.join(HERE, "..", "..", "..", "scripts", "screenshot.py")
FAKE_WATCHER = os.path.join(HERE, "..", "tray", "fake_watcher.py")

class Run:
    """One start of the program with its own folders and stand-in packages."""

    def __init__(self, args, packages=(), extra_env=None, prepare=None, umask=None):
        self.home, env = private_environment("qv-program-")
        self.program = ARGS.quovanta
        env.update(extra_env or {})
        self.env = env
        root = os.path.join(env["XDG_DATA_HOME"], "Quovanta", "subsystems")
        for package in packages:
            write_package(root, ARGS.fake, *package)
        install_recording_client(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "applications"), self.home)
        if prepare:
            prepare(self)
        self.lines = []
        self.lock = threading.Condition()
        # `umask`: the program's own (the fixture is written with the test's).
        self.process = subprocess.Popen([self.program] + list(args), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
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
    # Started only as the client of a discovered package of that id whose
    # manifest asks to run programs.
    package = write_application(applications, "dev.quovanta.platforms",
                                application_manifest("dev.quovanta.platforms", "Platforms", ["process:run"]),
                                {"main.js": "export function activate() {}"})
    bin_dir = os.path.join(package, "bin")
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


def toolkit_ground_in_first_frames(window, name, frames=6):
    """The largest share of a window's pixels in the toolkit's own ground
    (GTK's window grey, a web view's white) over its first frames after it
    is mapped, read one after the other as fast as the display gives them;
    the first frame is saved as `name`."""
    x, y, width, height = geometry(window)
    probe = (
        "import sys, gi\n"
        "gi.require_version('Gdk', '3.0')\n"
        "from gi.repository import Gdk\n"
        "x, y, w, h, n = map(int, sys.argv[1:6])\n"
        "grounds = {(0xF6, 0xF5, 0xF4), (0xFF, 0xFF, 0xFF)}\n"
        "worst = 0.0\n"
        "for frame in range(n):\n"
        "    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)\n"
        "    if frame == 0:\n"
        "        pb.savev(sys.argv[6], 'png', [], [])\n"
        "    data, stride, ch = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()\n"
        "    hits = total = 0\n"
        "    for row in range(0, h, 4):\n"
        "        for col in range(0, w, 4):\n"
        "            i = row * stride + col * ch\n"
        "            total += 1\n"
        "            hits += (data[i], data[i + 1], data[i + 2]) in grounds\n"
        "    worst = max(worst, hits / max(total, 1))\n"
        "print(worst)\n"
    )
    out = subprocess.run([sys.executable, "-c", probe, str(x), str(y), str(width), str(height), str(frames),
                          os.path.join(ARGS.screens, name)], capture_output=True, text=True).stdout.strip()
    try:
        return float(out)
    except ValueError:
        return 1.0


def first_shown(name):
    """The window titled `name` as soon as it is shown (polled without a
    pause), or None."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        found = visible_window(name)
        if found:
            return found
    return None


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


def no_tray_host_start_in_the_tray_and_close():
    """No StatusNotifierWatcher on the bus (stock GNOME): a start in the tray
    is not obeyed, and the main window's Close quits as Quit does, the
    subsystems stopped, instead of leaving an invisible program."""
    def in_the_tray(run):
        folder = os.path.join(run.env["XDG_DATA_HOME"], "Quovanta")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as out:
            json.dump({"version": 1, "settings": {"autostart": False, "minimized": True, "lastSaved": None}}, out)
    run = Run([], [("plain", [], {})], prepare=in_the_tray)
    try:
        check(run.wait_line("the start in the tray is not obeyed") is not None, "no tray host: the start is shown")
        check(run.wait_line("handed over to the main window") is not None, "the start hands over to a shown window")
        window = wait_for(lambda: visible_window("Quovanta"))
        check(window is not None, "the main window is shown")
        if window:
            settle()
            # The title bar's Close button, at the window's top right.
            x, y, width, _ = geometry(window)
            subprocess.run(["xdotool", "mousemove", str(x + width - 23), str(y + 17), "click", "1"])
        check_exit(run, 0, "Close without a tray host quits with 0")
        check(any("fake-subsystem plain: read" in l and '"stop"' in l for l in run.log()),
              "the subsystems are stopped as by Quit")
    finally:
        run.close()


def normal_start_drain_and_quit():
    slow = ("slow", ["--ready-after", "2500"], {})
    drainer = ("drainer", ["--drain", "valid"], {"drainBeforeApplications": True, "drainTimeoutMs": 10000})
    run = Run([], [slow, drainer])
    try:
        check(run.wait_line('"subsystemStarting\\",\\"subsystemId\\":\\"slow') is not None,
              "the start reaches the slow subsystem")
        splash = first_shown("Starting Quovanta")
        check(splash is not None, "the splash window is shown while the subsystems start")
        if splash:
            ground = toolkit_ground_in_first_frames(splash, "splash-first-frame.png")
            check(ground < 0.02, "the splash's first frames show its page's ground, not the toolkit's: %.2f" % ground)
        check(visible_window("Quovanta") is None, "the main window is hidden while the subsystems start")
        settle()
        screenshot("splash-starting.png")
        main = first_shown("Quovanta")
        check(main is not None, "the main window is shown after the start")
        if main:
            ground = toolkit_ground_in_first_frames(main, "main-first-frame.png")
            check(ground < 0.02, "the main window's first frames show the workbench's ground, not the toolkit's: %.2f"
                  % ground)
        check(run.wait_line("handed over to the main window") is not None, "the boot hands over to the main window")
        check(wait_for(lambda: visible_window("Starting Quovanta") is None), "the splash window is hidden after it")
        # The hidden splash keeps no page: the main window's is the one web
        # process left.
        check(wait_for(lambda: len(web_processes(run.process.pid)) == 1),
              "after the hand-over one web process runs, the main window's: %s" % web_processes(run.process.pid))
        settle()
        screenshot("main-window.png")
        second = subprocess.run([ARGS.quovanta, "quovanta://mount-copy/abc"], env=run.env, capture_output=True,
                                timeout=WAIT)
        check(second.returncode == 1 and second.stderr.endswith(b"quovanta: the link was refused: it is not one Quovanta can open\n"),
              "a second start hands over a link it cannot open, says so and ends with 1: %s" % second.stderr[-400:])
        second = subprocess.run([ARGS.quovanta], env=run.env, capture_output=True, timeout=WAIT)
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
        check(wait_for(lambda: press_close(splash)), "the failed start's splash shows its Close button")
        check_exit(run, 1, "closing a failed start exits with 1")
    finally:
        run.close()


def failure_after_the_hand_over_brings_back_the_splash():
    # Ready, then gone at once, each time it is started again.
    flaky = ("flaky", ["--exit-after-ready", "7"], {"required": True})
    run = Run([], [flaky])
    try:
        check(run.wait_line("handed over to the main window") is not None, "the start reaches the main window")
        check(wait_for(lambda: len(web_processes(run.process.pid)) == 1),
              "the hidden splash keeps no web process: %s" % web_processes(run.process.pid))
        check(run.wait_line("a required subsystem keeps failing") is not None,
              "a required subsystem that keeps failing ends the run")
        splash = wait_for(lambda: visible_window("Starting Quovanta"))
        check(splash is not None, "the splash window is shown again")
        check(wait_for(lambda: visible_window("Quovanta") is None), "the main window is hidden")
        check(wait_for(lambda: len(web_processes(run.process.pid)) == 2),
              "the splash's page is loaded again: %s" % web_processes(run.process.pid))
        settle()
        screenshot("splash-failed-after-hand-over.png")
        check(wait_for(lambda: press_close(splash)), "the splash shown again shows the failure and its Close button")
        check_exit(run, 1, "closing the failure after the hand-over exits with 1")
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
        # The page draws the failure once it hears of it, later on a busy
        # machine: the button is waited for, not a time.
        check(wait_for(lambda: press_close(visible_window("Starting Quovanta"))),
              "the failed set-up's splash shows its Close button")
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


def own_options():
    """The program's own options print and end without a desktop (no set-up,
    no window); an option it does not know says so and ends with 2."""
    home, env = private_environment("qv-options-")
    try:
        rows = [
            (["--help"], 0, "Usage: quovanta", ""),
            (["-h"], 0, "Usage: quovanta", ""),
            (["--version"], 0, "quovanta 1.1.24\n", ""),
            (["quovanta://127.0.0.1:1", "--version"], 0, "quovanta 1.1.24\n", ""),
            (["--no-such-option"], 2, "", "quovanta: unknown option '--no-such-option'"),
        ]
        for args, code, out, err in rows:
            done = subprocess.run([ARGS.quovanta] + args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=WAIT)
            check(done.returncode == code, "%s exits with %d: %s" % (args, code, done.returncode))
            check(done.stdout.startswith(out) if out else done.stdout == "", "%s prints %r: %r" % (args, out, done.stdout))
            check(err in done.stderr and "quovanta::setup" not in done.stderr,
                  "%s starts no desktop and says %r: %r" % (args, err, done.stderr[-400:]))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def no_display():
    run = Run([], extra_env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
    try:
        check_exit(run, 101, "a start without a display is a fatal stop")
        check(any(l.startswith("quovanta: the application could not be built: ") for l in run.log()),
              "the fatal stop says why: %s" % run.log()[-3:])
    finally:
        run.close()


# --- installed applications -------------------------------------------------

MOUNT_ID = "dev.quovanta.mount"
JOURNEY_ID = "dev.example.journey"

# The Mount application's stand-in: it takes the save-package launches
# parked for it, at its start and then every 300 ms, and records them.
MOUNT_MAIN = r"""
import { fs } from '/sdk/fs.js';
import { request } from '/sdk/runtime.js';

let taken = [];
async function take() {
  const launches = await request('mountImport.takeLaunches', {});
  if (Array.isArray(launches) && launches.length > 0) {
    taken = taken.concat(launches);
    await fs.writeText('$HOME/mount-import.json', JSON.stringify(taken));
  }
}

// Data of this application's origin that no other application may reach:
// an IndexedDB database and messages on a BroadcastChannel, posted at every
// tick so that a listener of the same origin would hear one.
async function keepSecrets() {
  const db = await new Promise((resolve, reject) => {
    const open = indexedDB.open('mount-secrets', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('values');
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
  });
  await new Promise((resolve, reject) => {
    const tx = db.transaction('values', 'readwrite');
    tx.objectStore('values').put('mount-secret', 'k');
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  const channel = new BroadcastChannel('quovanta-shared');
  channel.postMessage('mount-secret');
  await fs.writeText('$HOME/mount-secrets.json', JSON.stringify({ kept: true }));
  return channel;
}

export async function activate() {
  const channel = await keepSecrets();
  await take();
  setInterval(() => { channel.postMessage('mount-secret'); take().catch(() => {}); }, 300);
}
"""

# An ordinary application: through the SDK it reports its start, opens a
# window framed by the shell and a native one, and sets its tray items.
JOURNEY_MAIN = r"""
import { fs } from '/sdk/fs.js';
import { os } from '/sdk/os.js';
import { applicationWindow } from '/sdk/window.js';
import { tray } from '/sdk/tray.js';

const report = (name, value) => fs.writeText('$HOME/journey-' + name + '.json', JSON.stringify(value));

export async function activate() {
  // What this application's worker can reach of another's: its own origin
  // only, no file of the Mount application's package.
  let packageFile;
  try { await (await fetch('quovanta-ui://dev.quovanta.mount/main.js')).text(); packageFile = 'read'; }
  catch (error) { packageFile = 'refused: ' + error.name; }
  // The Mount application's IndexedDB and BroadcastChannel, once it has
  // written and posted: neither is this origin's.
  const heard = [];
  const channel = new BroadcastChannel('quovanta-shared');
  channel.onmessage = (event) => heard.push(event.data);
  let kept = null;
  for (let i = 0; i < 300 && !kept; ++i) {
    kept = await fs.readTextOptional('$HOME/mount-secrets.json');
    if (!kept) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // Ticks of the Mount application's channel pass while this waits.
  for (let i = 0; i < 10; ++i) await new Promise((resolve) => setTimeout(resolve, 100));
  const databases = (await indexedDB.databases()).map((d) => d.name);
  channel.close();
  await report('reach', { origin: self.origin, packageFile, mountKept: Boolean(kept), databases, heard });
  await report('activated', { platform: await os.getPlatform() });
  const framed = await applicationWindow.open({ entry: './ui/framed.html', title: 'Journey framed', width: 720, height: 480 });
  const native = await applicationWindow.open({ entry: './ui/native.html', title: 'Journey native', frame: 'native', width: 480, height: 360 });
  await tray.setItems([{ id: 'sync', label: 'Sync journey' }, { id: 'stop', label: 'Stop journey', enabled: false }]);
  await report('windows', { framed, native });
}
"""

# A window page: the block turns green only once the SDK's modules have
# loaded in the page, and the second block is blue only once the shell's
# theme has reached it (the theme module sets data-theme); magenta means
# neither happened.
WINDOW_PAGE = """<!doctype html><html><head><title>%(title)s</title>
<link rel="stylesheet" href="/sdk/form.css">
<link rel="stylesheet" href="/sdk/icons.css">
<style>
.block{width:220px;height:110px;margin:18px;background:rgb(255,0,255)}
html[data-theme] #themed{background:rgb(40,90,200)}
</style>
<script type="module">
import { create } from '/sdk/icons.js';
import { applyTheme } from '/sdk/theme.js';
document.getElementById('sdk').style.background = typeof applyTheme === 'function' ? 'rgb(12,140,60)' : 'rgb(255,0,255)';
document.getElementById('heading').prepend(create('check'));
</script>
</head><body class="editor-screen"><h1 id="heading">%(title)s</h1>
<div class="block" id="sdk"></div><div class="block" id="themed"></div></body></html>
"""

SDK_GREEN = (12, 140, 60)
UNINSTALL_PINK = (249, 38, 114)


def uninstall_second_row(x, y, width, height, shot):
    """Presses Uninstall on the second row of Settings' application list (in
    the maximised main window) and confirms in the dialog that follows."""
    subprocess.run(["xdotool", "mousemove", str(x + 999), str(y + 596), "click", "1"])
    settle()
    screenshot(shot)
    # The dialog's Uninstall button, by its danger colour.
    spot = find_colour(x, y, width, height, UNINSTALL_PINK)
    check(spot is not None, "uninstalling asks for a confirmation")
    if spot:
        subprocess.run(["xdotool", "mousemove", str(spot[0]), str(spot[1]), "click", "1"])


def tray_layout(watcher):
    """The tray menu as the tray host reads it now (its JSON line)."""
    watcher.stdin.write("layout\n")
    watcher.stdin.flush()
    for line in watcher.stdout:
        if '"layout"' in line:
            return line
    return ""
THEMED_BLUE = (40, 90, 200)
# The strip of a framed window in the dark theme: the page's ground and the
# text colour of its title and mark.
STRIP_GROUND = (0x26, 0x29, 0x2C)
STRIP_TEXT = (0xF8, 0xF8, 0xF2)


def application_manifest(app_id, name, permissions, **extra):
    manifest = {"manifestVersion": 1, "id": app_id, "name": name, "version": "1.0.0", "publisher": "Quovanta tests",
                "engines": {"quovanta": "^1.0.0"}, "main": "./main.js", "permissions": permissions,
                "activationEvents": ["onStartupFinished"], "contributes": {}}
    manifest.update(extra)
    return json.dumps(manifest)


def write_application(root, folder, manifest, files=None):
    path = os.path.join(root, folder)
    os.makedirs(path)
    with open(os.path.join(path, "quovanta.package.json"), "w") as out:
        out.write(manifest)
    for name, text in (files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
        with open(os.path.join(path, name), "w") as out:
            out.write(text)
    return path


def hex_text(text):
    return text.encode("utf-8").hex()


def install_fixture_applications(run):
    """Packages in both roots: beside a link of the program (its own
    folder, so that the build's folder stays as it is) and in the user's
    folder, valid and broken ones, and one reached through a link."""
    bin_dir = os.path.join(run.home, "bin")
    os.makedirs(bin_dir)
    run.program = os.path.join(bin_dir, "quovanta")
    os.link(ARGS.quovanta, run.program)
    # The desktop program the command starts, beside it.
    os.link(os.path.join(os.path.dirname(ARGS.quovanta), "quovanta-desktop"), os.path.join(bin_dir, "quovanta-desktop"))
    beside = os.path.join(bin_dir, "applications")
    user = os.path.join(run.env["XDG_DATA_HOME"], "Quovanta", "applications")
    write_application(beside, "mount", application_manifest(MOUNT_ID, "Mount", ["process:run", "fs:readWrite"]),
                      {"main.js": MOUNT_MAIN})
    write_application(beside, "bad-id", application_manifest("Bad Id!", "Bad", []), {"main.js": ""})
    write_application(user, "journey", application_manifest(JOURNEY_ID, "Journey",
                                                            ["fs:readWrite", "window:create", "tray:contribute"]),
                      {"main.js": JOURNEY_MAIN, "ui/framed.html": WINDOW_PAGE % {"title": "Journey framed"},
                       "ui/native.html": WINDOW_PAGE % {"title": "Journey native"}})
    write_application(user, "not-json", "{ this is not json", {})
    # A copy of the Mount application under an id of its own, in the user's
    # folder; and one id declared by two folders beside the program, which
    # leaves both out.
    write_application(user, "mount-copy", application_manifest("dev.example.mount-copy", "Mount copy", ["process:run"]),
                      {"main.js": "export function activate() {}"})
    for twin in ("twice-a", "twice-b"):
        write_application(beside, twin, application_manifest("dev.example.twice", "Twice", []),
                          {"main.js": "export function activate() {}"})
    write_application(user, "no-permission", application_manifest("dev.example.greedy", "Greedy", ["root:all"]),
                      {"main.js": ""})
    elsewhere = write_application(run.home, "elsewhere", application_manifest("dev.example.linked", "Linked", []),
                                  {"main.js": "export function activate() {}"})
    os.symlink(elsewhere, os.path.join(user, "linked"))
    run.user_root = user


def read_report(run, name):
    path = os.path.join(run.env["HOME"], name)
    try:
        with open(path) as report:
            return json.load(report)
    except (OSError, ValueError):
        return None


def window_rect(name):
    window = wait_for(lambda: visible_window(name))
    return geometry(window) if window else None


def has_colour(rect, rgb):
    return rect is not None and find_colour(*rect, rgb) is not None


def installed_applications_journey():
    # The panel's tray host, there before the program starts.
    watcher = subprocess.Popen([sys.executable, FAKE_WATCHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    check("watching" in watcher.stdout.readline(), "the tray host is on the session bus")
    first_package = "/srv/saves/first.savfx"
    # The program under a umask that leaves files writable by the user's
    # group (user private groups): its data folders are private all the same.
    run = Run(["quovanta://mount-import/" + hex_text(first_package)], prepare=install_fixture_applications,
              umask=0o002)
    try:
        check(run.wait_line("applications discovered") is not None, "discovery runs at the start")
        webview_data = os.path.join(run.env["XDG_DATA_HOME"], "Quovanta", "webview")
        check(os.stat(webview_data).st_mode & 0o777 == 0o700,
              "the web views' data folder is 0700: %o" % (os.stat(webview_data).st_mode & 0o777))
        discovered = run.wait_line("applications discovered") or ""
        check("count=4" in discovered, "the four valid applications are listed: %s" % discovered)
        warnings = [l for l in run.log() if "an application package was not loaded" in l]
        for folder, text in (("bad-id", "invalid application id: Bad Id!"), ("not-json", "invalid quovanta.package.json"),
                             ("no-permission", "unknown application permission: root:all"),
                             ("twice-a", "duplicate application id: dev.example.twice also declared by "),
                             ("twice-b", "duplicate application id: dev.example.twice also declared by ")):
            check(any(folder in l and text in l for l in warnings),
                  "the broken package %s is reported with its message: %s" % (folder, warnings))
        check(wait_for(lambda: read_report(run, "journey-activated.json")) == {"platform": "linux"},
              "an application's worker runs its main module with the SDK: %s" % read_report(run, "journey-activated.json"))
        check(read_report(run, "journey-reach.json") ==
              {"origin": "quovanta-ui://dev.example.journey", "packageFile": "refused: TypeError", "mountKept": True,
               "databases": [], "heard": []},
              "an application's worker runs in its own origin and reads no other package's file, IndexedDB "
              "database or BroadcastChannel message: %s"
              % read_report(run, "journey-reach.json"))
        native_window = wait_for(lambda: visible_window("Journey native"))
        framed_window = wait_for(lambda: visible_window("Journey framed"))
        # Beside each other: this X server has no window manager to place them.
        if native_window:
            subprocess.run(["xdotool", "windowmove", native_window, "760", "60"])
        if framed_window:
            subprocess.run(["xdotool", "windowmove", framed_window, "20", "60"])
        time.sleep(0.5)
        framed = window_rect("Journey framed")
        native = window_rect("Journey native")
        check(framed is not None, "the application opens a window framed by the shell")
        check(native is not None, "the application opens a native window")
        settle()
        screenshot("application-window-framed.png")
        check(wait_for(lambda: has_colour(framed, SDK_GREEN)), "the framed window's page loads the SDK")
        check(wait_for(lambda: has_colour(native, SDK_GREEN)), "the native window's page loads the SDK")
        check(has_colour(framed, THEMED_BLUE), "the shell's theme reaches the framed window")
        check(has_colour(native, THEMED_BLUE), "the shell's theme reaches the native window")
        # One web process a window: the main window's and each application
        # window's page (the framed window's strip is the shell's own; the
        # splash, hidden, keeps none).
        check(wait_for(lambda: len(web_processes(run.process.pid)) == 3),
              "the main window and the two application windows run one web process each: %s"
              % web_processes(run.process.pid))
        if framed:
            strip = (framed[0], framed[1], framed[2], 36)
            check(has_colour(strip, STRIP_GROUND), "the framed window's strip has the theme's ground")
            check(has_colour(strip, STRIP_TEXT), "the framed window's strip shows its title and mark")
            # Its close button, where it is drawn (the last 46 pixels of the
            # strip), closes the framed window and only it.
            subprocess.run(["xdotool", "mousemove", str(framed[0] + framed[2] - 23), str(framed[1] + 18),
                            "click", "1"])
            check(wait_for(lambda: visible_window("Journey framed") is None),
                  "the framed window's strip closes its window")
            check(visible_window("Journey native") is not None, "the native window stays open")
        windows = wait_for(lambda: read_report(run, "journey-windows.json"))
        check(windows and all(str(windows.get(k, {}).get("windowId", "")).startswith("application-")
                              for k in ("framed", "native")),
              "the application is told its windows' ids: %s" % windows)
        layout = wait_for(lambda: (lambda got: "Sync journey" in got and got)(tray_layout(watcher))) or tray_layout(watcher)
        check("Sync journey" in layout and "Stop journey" in layout,
              "the application's tray items are in the tray's menu: %s" % layout[-600:])

        taken = wait_for(lambda: read_report(run, "mount-import.json"))
        check(taken == [{"path": first_package}], "the first start's link is taken by the Mount application: %s" % taken)
        second_package = "/srv/saves/second.savfx"
        second = subprocess.run([run.program, "quovanta://mount-import/" + hex_text(second_package)], env=run.env,
                                capture_output=True, timeout=WAIT)
        check(second.returncode == 0, "a second start with a save package hands over: %s" % second.stderr[-400:])
        taken = wait_for(lambda: (read_report(run, "mount-import.json") or [None])[-1] == {"path": second_package}
                         and read_report(run, "mount-import.json"))
        check(taken == [{"path": first_package}, {"path": second_package}],
              "the second start's link is taken by the Mount application: %s" % taken)
        second = subprocess.run([run.program, "quovanta://127.0.0.1:4876"], env=run.env, capture_output=True,
                                timeout=WAIT)
        started = wait_for(lambda: client_starts(run))
        check(started and started[0][:2] == ["-s", "127.0.0.1:4876"],
              "a server link starts the recording desktop client: %s" % started)
        check("Sync journey" in tray_layout(watcher), "the tray items stay while the application runs")
        # The server link brought the main window forward.
        main_window = wait_for(lambda: visible_window("Quovanta"))
        check(main_window is not None, "the server link shows the main window")
        settle()
        screenshot("applications-main.png")
        if main_window:
            x, y, width, height = geometry(main_window)
            # The Settings button: the application bar's last, at its foot.
            subprocess.run(["xdotool", "mousemove", str(x + 25), str(y + height - 56), "click", "1"])
            settle()
            screenshot("applications-list.png")
            # Journey's row is the second of the list (by name: Greedy,
            # Journey, Mount copy).
            uninstall_second_row(x, y, width, height, "applications-uninstall-confirm.png")
        journey_folder = os.path.join(run.user_root, "journey")
        check(wait_for(lambda: not os.path.exists(journey_folder)), "removing the application deletes its folder")
        check(wait_for(lambda: visible_window("Journey framed") is None and visible_window("Journey native") is None),
              "removing the application closes its windows")
        settle()
        screenshot("applications-list-after-removal.png")

        layout = tray_layout(watcher)
        check(layout and "Sync journey" not in layout, "removing the application clears its tray items: %s" % layout[-600:])
        check(os.path.isdir(os.path.join(run.user_root, "no-permission")), "the other applications' folders stay")
        # The user's copy of the Mount application, now the second row: its
        # folder goes, while the Mount application beside the program goes on
        # taking its launches.
        if main_window:
            uninstall_second_row(x, y, width, height, "applications-uninstall-copy-confirm.png")
        check(wait_for(lambda: not os.path.exists(os.path.join(run.user_root, "mount-copy"))),
              "removing the user's copy of the Mount application deletes that folder")
        third_package = "/srv/saves/third.savfx"
        subprocess.run([run.program, "quovanta://mount-import/" + hex_text(third_package)], env=run.env,
                       capture_output=True, timeout=WAIT)
        taken = wait_for(lambda: (read_report(run, "mount-import.json") or [None])[-1] == {"path": third_package}
                         and read_report(run, "mount-import.json"))
        check(taken and len(taken) == 3, "the Mount application that runs is untouched by its copy's removal: %s" % taken)
        run.process.send_signal(signal.SIGTERM)
        check_exit(run, 0, "the journey's program exits with 0")
    finally:
        with open(os.path.join(ARGS.screens, "applications-journey.log"), "w") as saved:
            saved.write("\n".join(run.log()) + "\n")
        run.close()
        watcher.kill()
        watcher.wait()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--quovanta", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--screens", required=True)
    parser.add_argument("--only", default="")
    ARGS = parser.parse_args()
    os.makedirs(ARGS.screens, exist_ok=True)
    return run_scenarios((installer_options, own_options, no_display, normal_start_drain_and_quit, server_link_at_the_first_start,
                          failed_start_closed_from_the_splash, failure_after_the_hand_over_brings_back_the_splash,
                          set_up_failure_shown_on_the_splash,
                          exit_during_the_start, tray_menu_and_quit, no_tray_host_start_in_the_tray_and_close,
                          installed_applications_journey), ARGS.only)


if __name__ == "__main__":
    sys.exit(main())
