#!/usr/bin/env python3
"""Prints what a screen reader finds in one process's windows, as JSON lines.

Usage: atspi_tree.py PID

One line per accessible object of the application whose process id is PID (found on the
accessibility bus of the session bus in DBUS_SESSION_BUS_ADDRESS):
  {"role": ..., "name": ..., "showing": bool, "x": .., "y": .., "w": .., "h": ..}
with screen coordinates. Nothing is printed while that application has not registered yet.
"""
import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


def walk(node, depth, out):
    if node is None or depth > 64:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        states = node.get_state_set()
        showing = states.contains(Atspi.StateType.SHOWING)
        x = y = w = h = 0
        component = node.get_component_iface()
        if component is not None:
            ext = component.get_extents(Atspi.CoordType.SCREEN)
            x, y, w, h = ext.x, ext.y, ext.width, ext.height
        out.append({"role": role, "name": name, "showing": bool(showing), "x": x, "y": y, "w": w, "h": h})
        # What is not on the screen (another tab's page) holds nothing a person can see.
        if not showing and role != "application":
            return
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1, out)
    except gi.repository.GLib.Error:
        # The object went away while it was read (a dialog closing): what is left is still told.
        return


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except gi.repository.GLib.Error:
            continue
        walk(app, 0, out)
    for o in out:
        print(json.dumps(o, ensure_ascii=False))


if __name__ == "__main__":
    main()
