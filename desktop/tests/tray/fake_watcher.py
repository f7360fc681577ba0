#!/usr/bin/python3
"""A tray host as a desktop panel is one: the StatusNotifierWatcher on the
session bus, which takes the item's registration, reads its menu through
com.canonical.dbusmenu and clicks as a user does.

It prints one JSON line per event or command answer; commands on standard
input, one a line:
  layout          the whole menu ({"layout": tree, "updates": n})
  updates         the number of menu change signals seen so far
  click A/B       a click on the entry with that label path
  activate        the icon's activation (a left click)
"""
import json
import struct
import sys
import zlib

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(value):
    print(json.dumps(value), flush=True)


def png_pixel(data, x, y):
    """The RGBA pixel at (x, y) of an 8-bit RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 6, (depth, colour)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for r in range(height):
        kind, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = previous[i], previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        previous = line
    return list(rows[y][x * 4:x * 4 + 4])


def argb_look(pixmap):
    """An IconPixmap entry as a host draws it: its size, and the ARGB of its
    corner and of its middle, once its length matches its size."""
    width, height, data = int(pixmap[0]), int(pixmap[1]), bytes(pixmap[2])
    if width <= 0 or height <= 0 or len(data) != width * height * 4:
        return {"width": width, "height": height, "bytes": len(data)}
    at = lambda x, y: list(data[(y * width + x) * 4:(y * width + x) * 4 + 4])
    return {"width": width, "height": height, "corner": at(0, 0), "middle": at(width // 2, height // 2)}


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.menu = None
        self.updates = 0
        self.tree = None

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append(service)
        self.StatusNotifierItemRegistered(service)
        GLib.idle_add(self.look_at_item, service, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}[name]

    def look_at_item(self, service, path):
        item = self.bus.get_object(service, path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        tooltip = props.Get(ITEM, "ToolTip")
        self.item = dbus.Interface(item, ITEM)
        self.menu = dbus.Interface(self.bus.get_object(service, props.Get(ITEM, "Menu")), MENU)
        for signal in ("LayoutUpdated", "ItemsPropertiesUpdated"):
            self.bus.add_signal_receiver(self.changed, signal, MENU, service)
        say({"registered": True, "id": str(props.Get(ITEM, "Id")), "tooltip": str(tooltip[2]),
             "itemIsMenu": bool(props.Get(ITEM, "ItemIsMenu")), "iconName": str(props.Get(ITEM, "IconName")),
             "icon": [argb_look(p) for p in props.Get(ITEM, "IconPixmap")]})
        return False

    def changed(self, *args):
        self.updates += 1

    def read_layout(self, then):
        def got(revision, layout):
            self.tree = self.node(layout)
            then()
        self.menu.GetLayout(0, -1, dbus.Array([], signature="s"), reply_handler=got,
                            error_handler=lambda e: say({"error": str(e)}))

    def node(self, layout):
        number, props, children = layout
        out = {"id": int(number)}
        if "label" in props:
            out["label"] = str(props["label"])
            out["enabled"] = bool(props.get("enabled", True))
        if "icon-data" in props:
            out["dot"] = png_pixel(bytes(props["icon-data"]), 7, 7)
            out["corner"] = png_pixel(bytes(props["icon-data"]), 0, 0)
        if props.get("children-display") == "submenu":
            out["children"] = [self.node(child) for child in children]
        return out

    def find(self, labels):
        node = self.tree
        for label in labels:
            node = next(c for c in node["children"] if c.get("label") == label)
        return node["id"]

    def command(self, line):
        words = line.split(" ", 1)
        if words[0] == "layout":
            self.read_layout(lambda: say({"layout": self.tree, "updates": self.updates}))
        elif words[0] == "updates":
            self.read_layout(lambda: say({"updates": self.updates}))
        elif words[0] == "click":
            def click():
                self.menu.Event(self.find(words[1].split("/")), "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(0))
                say({"sent": "click"})
            self.read_layout(click)
        elif words[0] == "activate":
            self.item.Activate(0, 0)
            say({"sent": "activate"})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # owned while it lives
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        watcher.command(line.strip())
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say({"watching": True})
    loop.run()


if __name__ == "__main__":
    main()
