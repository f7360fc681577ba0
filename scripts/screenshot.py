#!/usr/bin/python3
# Saves what the X display shows as a PNG: screenshot.py <file.png>
# (the display of $DISPLAY; GDK through PyGObject, no other tool needed).
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

root = Gdk.get_default_root_window()
if root is None:
    sys.exit("screenshot.py: no display")
width, height = root.get_width(), root.get_height()
pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
if pixbuf is None:
    sys.exit("screenshot.py: the display could not be read")
pixbuf.savev(sys.argv[1], "png", [], [])
