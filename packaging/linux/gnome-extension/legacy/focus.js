/* What Hourwarden Focus publishes on the session bus (imports-based module for GNOME 43 and 44),
 * kept apart from the shell's own modules so that it can be loaded and checked outside a running
 * shell.
 *
 * Object /org/hourwarden/Focus, interface org.hourwarden.Focus, on the connection it is given
 * (the shell's own, service org.gnome.Shell):
 *
 *   Get() -> (s app_id, s title, u pid)
 *
 * for the window that has the keyboard focus, and ("", "", 0) when none has. The application id
 * is the one the shell's app tracker knows the window by (its .desktop id), or the window's own
 * class (the Wayland app id, or WM_CLASS under Xwayland) when the tracker knows no application.
 * The module copy for GNOME 45 and later gives the same answers. */
'use strict';
/* exported OBJECT_PATH, INTERFACE_XML, describeWindow, FocusService */

const { Gio } = imports.gi;

var OBJECT_PATH = '/org/hourwarden/Focus';
var INTERFACE_XML = `
<node>
  <interface name="org.hourwarden.Focus">
    <method name="Get">
      <arg type="s" direction="out" name="app_id"/>
      <arg type="s" direction="out" name="title"/>
      <arg type="u" direction="out" name="pid"/>
    </method>
  </interface>
</node>`;

// The answer for `window`: (application id, title, pid), each empty or 0 when unknown.
function describeWindow(window, tracker) {
    if (!window)
        return ['', '', 0];
    let appId = '';
    const app = tracker.get_window_app(window);
    if (app && !app.is_window_backed())
        appId = app.get_id() || '';
    if (!appId)
        appId = window.get_wm_class() || '';
    const pid = window.get_pid();
    // 0 (-1 in some Mutter releases) for a client Mutter cannot identify; the bus type is unsigned.
    return [appId, window.get_title() || '', pid > 0 ? pid : 0];
}

// Publishes Get for the focus of `display` (a Meta.Display) while exported.
var FocusService = class FocusService {
    constructor(display, tracker) {
        this._display = display;
        this._tracker = tracker;
        this._exported = null;
    }

    Get() {
        return describeWindow(this._display.focus_window, this._tracker);
    }

    export(connection) {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(connection, OBJECT_PATH);
    }

    unexport() {
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }
};
