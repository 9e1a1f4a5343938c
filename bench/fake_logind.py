#!/usr/bin/python3
# A login manager with nobody logged in, on the benchmark's private system bus: what timekprd asks
# of logind while the machine sits idle, so that the peer idles as it would on a desktop rather
# than failing over and over. Nothing here reaches the real logind: the bus is the benchmark's own.
import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, out_signature="a(uso)")
    def ListUsers(self):
        return dbus.Array([], signature="(uso)")

    @dbus.service.method(MANAGER, out_signature="a(susso)")
    def ListSessions(self):
        return dbus.Array([], signature="(susso)")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
print("READY", flush=True)
GLib.MainLoop().run()
