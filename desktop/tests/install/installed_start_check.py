#!/usr/bin/python3
"""An installed desktop as its user meets it, on the X display and session
bus it runs under (xvfb-run -a dbus-run-session), as the user it runs as:
started from its menu entry with `gio launch`, the workbench shown (not the
failure screen), a `quovanta://<server>` link opened through the prefix's
scheme handler starting the installed desktop client, then SIGTERM ending
the program with 0. Prints one "FAIL ..." line per failed check and a
summary line.

  installed_start_check.py --prefix PREFIX --screen FILE.png
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from desktop_checks import WAIT, check, private_environment, summary, visible_window, wait_for  # noqa: E402

SCREENSHOT = os.path.join(HERE, "..", "..", "..", "scripts", "screenshot.py")


def shown_titles():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"],
                           capture_output=True, text=True)
    return sorted(set(found.stdout.splitlines()))


def window_pid(window):
    out = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else None


def gone(pid):
    try:
        os.kill(pid, 0)
        # One that ended is a zombie until its parent waits for it.
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (ProcessLookupError, FileNotFoundError):
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--screen", required=True)
    args = parser.parse_args()
    home, env = private_environment("qv-installed-")
    # The prefix's menu entries and scheme handlers, as a session whose data
    # folders hold the prefix finds them.
    env["XDG_DATA_DIRS"] = os.path.join(args.prefix, "share") + ":/usr/share"
    env["NO_AT_BRIDGE"] = "1"
    log = open(os.path.join(home, "quovanta.log"), "w")
    entry = os.path.join(args.prefix, "share", "applications", "quovanta.desktop")
    launched = subprocess.run(["gio", "launch", entry], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                              timeout=WAIT)
    check(launched.returncode == 0, "gio launch starts the menu entry (exit code %s)" % launched.returncode)
    program = None
    try:
        main_window = wait_for(lambda: visible_window("Quovanta"))
        check(main_window is not None, "the installed program reaches its main window")
        program = window_pid(main_window) if main_window else None
        # The command of the entry became the desktop program beside it.
        check(program is not None and os.path.realpath("/proc/%d/exe" % program) ==
              os.path.realpath(os.path.join(args.prefix, "lib", "quovanta", "quovanta-desktop")),
              "the main window is the installed program's")
        # The page's first paint is the window's first frame; the shot is
        # taken once the workbench has drawn.
        time.sleep(1.5)
        subprocess.run([sys.executable, SCREENSHOT, args.screen], check=False)
        check(visible_window("Starting Quovanta") is None, "no splash (nor its failure screen) is left shown")
        if main_window:
            icon = subprocess.run(["xprop", "-id", main_window, "_NET_WM_ICON"], capture_output=True, text=True).stdout
            check("_NET_WM_ICON(CARDINAL) = " in icon, "the window carries the installed icon: %s" % icon[:80])

        # A server link through the prefix's scheme handler: the running
        # program starts the installed Platform application's client.
        opened = subprocess.run(["gio", "open", "quovanta://127.0.0.1:9"], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=WAIT)
        check(opened.returncode == 0, "gio open hands the link to the menu entry (exit code %s)" % opened.returncode)
        # Its splash while it waits for the environment manager, or its
        # window titled with the server.
        client_window = wait_for(lambda: visible_window("Quovanta Client|127\\.0\\.0\\.1:9"))
        check(client_window is not None, "the link starts the installed desktop client: "
              "windows shown %s" % shown_titles())
        client = window_pid(client_window) if client_window else None
        if client:
            check(os.path.realpath("/proc/%d/exe" % client) ==
                  os.path.realpath(os.path.join(args.prefix, "lib", "quovanta", "applications",
                                                "dev.quovanta.platforms", "bin", "quovanta-client")),
                  "the client is the installed one")
            os.kill(client, signal.SIGTERM)
        if program:
            os.kill(program, signal.SIGTERM)
            check(wait_for(lambda: gone(program)), "SIGTERM ends the installed program")
            program = None
    finally:
        if program:
            os.kill(program, signal.SIGKILL)
        log.close()
        with open(os.path.join(home, "quovanta.log")) as read:
            text = read.read()
        if not summary().endswith(" 0 failed"):
            sys.stderr.write(text[-6000:])
        shutil.rmtree(home, ignore_errors=True)
    print(summary(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
