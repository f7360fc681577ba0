#!/usr/bin/python3
# Saves what the X display shows as a PNG: screenshot.py <file.png>
# (the display of $DISPLAY; GDK through PyGObject, no other tool needed).
#
#   screenshot.py --painted TITLE <file.png>
# waits for a shown window of that whole title to have painted. It then
# holds the window's program (SIGSTOP), so that the display keeps the
# frame while it is saved, saves the display and lets the program go on
# (SIGCONT). It prints "watching" once it is ready and then reads the
# program's process id as a line of its input, so that it can be started
# before the program and a window shown only for a moment is not missed.
# Ends with 1 when the window went (or none came within a minute) before it
# painted.
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

# The longest wait for the window to come and paint.
WAIT_SECONDS = 60


def root_window():
    root = Gdk.get_default_root_window()
    if root is None:
        sys.exit("screenshot.py: no display")
    return root


def save(path):
    root = root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if pixbuf is None:
        sys.exit("screenshot.py: the display could not be read")
    pixbuf.savev(path, "png", [], [])


def shown(title):
    """(window id, x, y, width, height) of the shown window titled `title`,
    or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^(" + title + ")$",
                            "getwindowgeometry", "--shell", "%1"], capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in found.stdout.splitlines() if "=" in line)
    try:
        return (values["WINDOW"], int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))
    except (KeyError, ValueError):
        return None


def painted(x, y, width, height):
    """Whether the display's area shows a painted page: more shades than a
    plain ground (or its first frame, half drawn) has. Anti-aliased text
    alone brings dozens."""
    pixbuf = Gdk.pixbuf_get_from_window(root_window(), x, y, width, height)
    return pixbuf is not None and len(set(pixbuf.get_pixels())) > 16


def shoot_when_painted(title, path):
    print("watching", flush=True)
    pid = int(sys.stdin.readline())
    deadline = time.monotonic() + WAIT_SECONDS
    window = None
    while window is None:
        if time.monotonic() > deadline:
            sys.exit("screenshot.py: no window %r within %d s" % (title, WAIT_SECONDS))
        window = shown(title)
        if window is None:
            time.sleep(0.005)
    geometry = window[1:]
    # The page paints within a frame or two of the window's showing, and a
    # start may hide the window soon after: the area is read often.
    looked = time.monotonic()
    while time.monotonic() < deadline:
        if not painted(*geometry):
            # Whether it is still shown, asked now and then (a program).
            if time.monotonic() - looked > 0.05:
                looked = time.monotonic()
                if shown(title) is None:
                    sys.exit("screenshot.py: the window %r went before it painted" % title)
            # A pause, so that reading the display does not hold up its
            # drawing (one X server serves both).
            time.sleep(0.005)
            continue
        os.kill(pid, signal.SIGSTOP)
        try:
            # Still there, painted, once held: the frame saved is the window's.
            if shown(title) is None or not painted(*geometry):
                sys.exit("screenshot.py: the window %r went before it could be saved" % title)
            save(path)
        finally:
            os.kill(pid, signal.SIGCONT)
        return
    sys.exit("screenshot.py: the window %r did not paint within %d s" % (title, WAIT_SECONDS))


if len(sys.argv) == 4 and sys.argv[1] == "--painted":
    shoot_when_painted(sys.argv[2], sys.argv[3])
elif len(sys.argv) == 2:
    save(sys.argv[1])
else:
    sys.exit("usage: screenshot.py [--painted TITLE] <file.png>")
