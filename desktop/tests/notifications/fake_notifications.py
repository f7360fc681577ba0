#!/usr/bin/python3
"""A notification service as a desktop runs one: it owns
org.freedesktop.Notifications on the session bus and prints one JSON line
per Notify call it receives (application name, icon, summary, body, hints,
expiry), after a first line {"serving": true} once it owns the name.

  fake_notifications.py [--capabilities body,body-markup] [--refuse TEXT] [--silent]

--refuse answers every Notify with a D-Bus error carrying TEXT; --silent
never answers Notify at all (a service that hangs).
"""
import argparse
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def say(value):
    print(json.dumps(value), flush=True)


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Notifications.Error.Refused"


class Service(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.args = args
        self.next_id = 0
        self.held = []

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array([c for c in self.args.capabilities.split(",") if c], signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quovanta tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply=None, error=None):
        say({"app": str(app_name), "replaces": int(replaces_id), "icon": str(app_icon), "summary": str(summary),
             "body": str(body), "actions": [str(a) for a in actions],
             "hints": {str(k): str(v) for k, v in hints.items()}, "expire": int(expire_timeout)})
        if self.args.silent:
            self.held.append(reply)
            return
        if self.args.refuse:
            error(Refused(self.args.refuse))
            return
        self.next_id += 1
        reply(dbus.UInt32(self.next_id))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capabilities", default="body")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # A service of an earlier test may still be leaving the bus: the name is
    # taken once it is free (a bound on the wait).
    for _ in range(300):
        if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            break
        time.sleep(0.1)
    else:
        say({"serving": False})
        return 1
    service = Service(bus, args)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit() if not sys.stdin.readline() else True)
    say({"serving": True})
    loop.run()
    del service
    return 0


if __name__ == "__main__":
    sys.exit(main())
