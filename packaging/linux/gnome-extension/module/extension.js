/* Hourwarden Focus, for GNOME Shell 45 and later (the module extension format).
 *
 * Under Wayland an ordinary client cannot see another client's window, so Hourwarden's tray asks
 * the shell instead, through the method that focus.js publishes. Nothing runs at import time;
 * everything made in enable() is let go in disable(), which the shell calls on lock, logout and
 * disabling. */

import Gio from 'gi://Gio';
import Shell from 'gi://Shell';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {FocusService} from './focus.js';

export default class FocusExtension extends Extension {
    enable() {
        this._service = new FocusService(global.display, Shell.WindowTracker.get_default());
        this._service.export(Gio.DBus.session);
    }

    disable() {
        this._service?.unexport();
        this._service = null;
    }
}
