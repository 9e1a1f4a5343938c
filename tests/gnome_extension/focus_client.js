// A plain Wayland client for the shell test: one GTK window with the title given as the first
// argument, under the application id given as the second (also its program name, which GTK 3
// sends as the window's Wayland app id). It prints "SHOWN" once the window is
// mapped, and ends when its window is closed or on SIGTERM.
imports.gi.versions.Gtk = '3.0';
const { Gtk, GLib } = imports.gi;

const [title, appId] = ARGV;
GLib.set_prgname(appId);
const app = new Gtk.Application({ application_id: appId });
app.connect('activate', () => {
    const window = new Gtk.ApplicationWindow({ application: app, title, default_width: 320, default_height: 200 });
    window.connect('map-event', () => {
        print('SHOWN');
        return false;
    });
    window.show_all();
    window.present();
});
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, () => {
    app.quit();
    return GLib.SOURCE_REMOVE;
});
app.run([]);
