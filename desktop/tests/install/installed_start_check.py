#!/usr/bin/python3
"""An installed desktop as its user meets it, on the X display and session
bus it runs under (xvfb-run -a dbus-run-session), as the user it runs as:
started from its menu entry with `gio launch`, the workbench shown (not the
failure screen), a `quovanta://<server>` link opened through the prefix's
scheme handler starting the installed desktop client, then SIGTERM ending
the program with 0. With the drive's programs given, also the file
manager's menu action: a drive mounted on host-sim (the mount program from
the build, a real FUSE mount as this user), the installed Nautilus extension
loaded from the prefix's extensions folder by menu-action-probe, its entry in
the drive's submenu activated, the installed command runner started by it
showing its window, and the command reaching host-sim. Prints one
"FAIL ..." line per failed check and a summary line.

  installed_start_check.py --prefix PREFIX --screen FILE.png
      [--host-sim BIN --host-config JSON --mount BIN --menu-probe BIN]
"""
import argparse
import json
import os
import select
import socket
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


# The drive's one configured action: no review, so the runner's window runs
# it at once.
COMMANDS = {"version": 1, "commands": [
    {"id": "touch", "type": "cmd", "title": "Touch", "prompt": False, "objectType": "*IFS",
     "cmd": "CHGATR OBJ('&IFS_PATH') ATR(*CCSID) VALUE(1208)"}]}


def first_line(process):
    """The first line of a helper's standard output, or "" when none comes
    within the wait's bound."""
    ready, _, _ = select.select([process.stdout], [], [], WAIT)
    return process.stdout.readline() if ready else ""


def control(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as connection:
        connection.sendall((json.dumps(request) + "\n").encode())
        answer = connection.makefile().readline()
    return json.loads(answer) if answer else {}


def runner_screen(screen):
    return screen[:-len(".png")] + "-runner.png" if screen.endswith(".png") else screen + "-runner"


def menu_action(args, home, env):
    """The drive's menu entry through the installed extension and runner."""
    work = os.path.join(home, "drive-work")
    ifs = os.path.join(work, "ifs")
    drive = os.path.join(work, "drive")
    os.makedirs(os.path.join(ifs, "docs"))
    os.makedirs(drive)
    with open(os.path.join(ifs, "docs", "a.txt"), "w") as out:
        out.write("0123456789")
    catalogue = os.path.join(work, "commands.json")
    with open(catalogue, "w") as out:
        json.dump(COMMANDS, out)
    sim_log = open(os.path.join(work, "host-sim.log"), "w")
    sim = subprocess.Popen([args.host_sim, "--config", args.host_config, "--listen", "127.0.0.1", "--ifs-root", ifs],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=sim_log, text=True)
    mount = runner = None
    mount_log_path = os.path.join(work, "mount.log")
    try:
        ready = json.loads(first_line(sim) or "{}")
        ports = ready.get("ports", {})
        started = ready.get("event") == "ready" and "control" in ready
        check(started, "host-sim starts: %s" % ready)
        if not started:
            return
        with open(mount_log_path, "w") as mount_log:
            mount = subprocess.Popen(
                [args.mount, "--host", "127.0.0.1", "--user", "DEMO", "--signon-port", str(ports["signon"]),
                 "--command-port", str(ports["command"]), "--file-port", str(ports["file"]), "--mount-point", drive,
                 "--remote-root", "/docs", "--mount-id", "0x1A2B", "--commands-config", catalogue],
                env=dict(env, ZEZUZ_PASSWORD="demo-pass"), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=mount_log, text=True)

        def said(text):
            with open(mount_log_path) as read:
                return text in read.read() or mount.poll() is not None
        mounted = wait_for(lambda: said("Command socket: ")) and mount.poll() is None
        with open(mount_log_path) as read:
            mount_said = read.read()[-2000:]
        if not mounted and mount.poll() == 1 and "FUSE" in mount_said:
            # As the drive's own tests do where FUSE cannot mount.
            print("skipped: the menu action: FUSE cannot mount here: %s" % mount_said.strip(), flush=True)
            return
        check(mounted, "the drive mounts on host-sim: %s" % mount_said)
        if not mounted:
            return
        module = os.path.join(args.prefix, "lib", "nautilus", "extensions-4", "quovanta-commands.so")
        member = os.path.join(drive, "a.txt")
        # The run-command requests for the action's CL command.
        def runs():
            return control(ready["control"], {"requestCounts": True}).get("commands", {}).get("CHGATR", 0)
        before = runs()
        # The runner it starts keeps the probe's output open: files, not pipes.
        said_path = os.path.join(work, "probe.out")
        with open(said_path, "w") as said_file:
            probe = subprocess.run([args.menu_probe, module, member, "Touch"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=said_file, stderr=subprocess.STDOUT, timeout=WAIT)
        with open(said_path) as read:
            probe_said = read.read()
        check(probe.returncode == 0 and probe_said.startswith("activated\n"),
              "the installed extension offers the drive's action and starts it: %s" % probe_said[-2000:])
        window = wait_for(lambda: visible_window("ZID i by Quovanta — Touch"))
        check(window is not None, "the command runner shows its window: windows shown %s" % shown_titles())
        runner = window_pid(window) if window else None
        check(runner is not None and os.path.realpath("/proc/%d/exe" % runner) ==
              os.path.realpath(os.path.join(args.prefix, "lib", "quovanta", "quovanta-command")),
              "the window is the installed runner's")
        ran = wait_for(lambda: runs() > before and runs())
        check(ran == before + 1, "the command reached host-sim once: %s then %s" % (before, runs()))
        tagged = wait_for(lambda: control(ready["control"], {"streamCcsid": "/docs/a.txt"}).get("ccsid"))
        check(tagged == 1208, "the command ran on host-sim for the drive's file: CCSID %s" % tagged)
        # The runner's window after the run, beside the workbench's shot.
        subprocess.run([sys.executable, SCREENSHOT, runner_screen(args.screen)], check=False)
    finally:
        if runner:
            os.kill(runner, signal.SIGTERM)
        if mount:
            try:
                mount.stdin.write("stop\n")
                mount.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                mount.wait(WAIT)
            except subprocess.TimeoutExpired:
                mount.kill()
                mount.wait()
        sim.terminate()
        sim.wait()
        sim_log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--screen", required=True)
    parser.add_argument("--host-sim")
    parser.add_argument("--host-config")
    parser.add_argument("--mount")
    parser.add_argument("--menu-probe")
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
        if args.menu_probe:
            menu_action(args, home, env)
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
