/* Hourwarden Focus, for GNOME Shell 43 and 44 (the imports-based extension format).
 *
 * Under Wayland an ordinary client cannot see another client's window, so Hourwarden's tray asks
 * the shell instead, through the method that focus.js publishes. Nothing runs at import time;
 * everything made in enable() is let go in disable(), which the shell calls on lock, logout and
 * disabling. */
'use strict';
/* exported init */

const { Gio, Shell } = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;

class FocusExtension {
    enable() {
        const { FocusService } = ExtensionUtils.getCurrentExtension().imports.focus;
        this._service = new FocusService(global.display, Shell.WindowTracker.get_default());
        this._service.export(Gio.DBus.session);
    }

    disable() {
        if (this._service) {
            this._service.unexport();
            this._service = null;
        }
    }
}

function init() {
    return new FocusExtension();
}
