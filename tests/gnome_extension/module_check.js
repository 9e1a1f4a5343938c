// Checks what can be checked of the extension outside a running shell, for both file sets:
//  - the GNOME 45+ set loads as ES modules (extension.js with focus.js), its default export is a
//    class of the shell's Extension, and enable() / disable() publish and withdraw the object;
//  - both copies of focus.js (module and imports-based) give the same answers for the same
//    windows, asked over a real session bus by gdbus, as the tray's probe asks them.
// The shell's own modules cannot be loaded outside it: extension.js is loaded from a copy whose
// two shell imports (the Extension base class and gi://Shell) point at stand-ins here, and the
// display, window tracker and windows are stand-ins with the shell's method names.
//
// Run inside a private session bus:  dbus-run-session -- gjs -m module_check.js SOURCE_ROOT
// Exit status 0 when every check passed, 1 otherwise.
import GLib from 'gi://GLib';
import Gio from 'gi://Gio';
import System from 'system';

const [sourceRoot] = ARGV;
const setDir = name => `${sourceRoot}/packaging/linux/gnome-extension/${name}`;
const decoder = new TextDecoder();
const readText = path => decoder.decode(GLib.file_get_contents(path)[1]);

let failures = 0;
function check(ok, what, detail = '') {
    print(`${ok ? 'ok' : 'FAIL'}: ${what}${ok || !detail ? '' : `: ${detail}`}`);
    if (!ok)
        failures++;
}

// ---- stand-ins for the shell's objects ----
class StubWindow {
    constructor({ title = null, wmClass = null, pid = -1 }) {
        this._title = title;
        this._wmClass = wmClass;
        this._pid = pid;
    }

    get_title() { return this._title; }
    get_wm_class() { return this._wmClass; }
    get_pid() { return this._pid; }
}
class StubApp {
    constructor(id, windowBacked) {
        this._id = id;
        this._windowBacked = windowBacked;
    }

    get_id() { return this._id; }
    is_window_backed() { return this._windowBacked; }
}
const tracker = {
    apps: new Map(),
    get_window_app(window) { return this.apps.get(window) ?? null; },
};
const display = { focus_window: null };

// ---- the peer: gdbus, as a separate process on the same bus ----
function gdbusGet() {
    const proc = Gio.Subprocess.new(
        ['gdbus', 'call', '--session', '--timeout', '5', '--dest', 'org.gnome.Shell',
            '--object-path', '/org/hourwarden/Focus', '--method', 'org.hourwarden.Focus.Get'],
        Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_MERGE);
    return new Promise((resolve, reject) => {
        proc.communicate_utf8_async(null, null, (p, res) => {
            try {
                const [, out] = p.communicate_utf8_finish(res);
                resolve(out.trim());
            } catch (e) {
                reject(e);
            }
        });
    });
}

// Windows and what Get must answer while each has the focus (gdbus's own notation).
function focusCases() {
    const known = new StubWindow({ title: 'Report — draft', wmClass: 'libreoffice-writer', pid: 4242 });
    tracker.apps.set(known, new StubApp('libreoffice-writer.desktop', false));
    const backed = new StubWindow({ title: 'Unlisted', wmClass: 'org.example.Unlisted', pid: 77 });
    tracker.apps.set(backed, new StubApp('window:12', true));
    const untracked = new StubWindow({ title: 'No app at all', wmClass: 'xterm', pid: 99 });
    const bare = new StubWindow({});  // no title, no class, a client Mutter cannot identify
    const zeroPid = new StubWindow({ title: "it's", wmClass: 'c', pid: 0 });
    return [
        ['nothing focused', null, "('', '', uint32 0)"],
        ['an application the tracker knows', known, "('libreoffice-writer.desktop', 'Report — draft', uint32 4242)"],
        ['a window-backed application: the window class', backed, "('org.example.Unlisted', 'Unlisted', uint32 77)"],
        ['no application at all: the window class', untracked, "('xterm', 'No app at all', uint32 99)"],
        ['a window without title, class or pid', bare, "('', '', uint32 0)"],
        ['pid 0 and a quote in the title', zeroPid, "('c', \"it's\", uint32 0)"],
    ];
}

async function expectAnswers(label) {
    for (const [what, window, expected] of focusCases()) {
        display.focus_window = window;
        const got = await gdbusGet();
        check(got === expected, `${label}: ${what}`, `got [${got}], expected [${expected}]`);
    }
    display.focus_window = null;
}

async function expectUnpublished(what) {
    const got = await gdbusGet();
    check(got.includes('org.freedesktop.DBus.Error.UnknownMethod') && got.includes('/org/hourwarden/Focus'),
        what, `got [${got}]`);
}

// ---- the GNOME 45+ extension, loaded as modules ----
async function checkModuleSet() {
    const dir = setDir('module');
    const work = GLib.dir_make_tmp('hw-focus-module-XXXXXX');
    try {
        // The stand-in of the shell's Extension base class and of gi://Shell.
        GLib.file_set_contents(`${work}/shell-extension.js`,
            'export class Extension {\n' +
            '    constructor(metadata) { this.metadata = metadata; this.uuid = metadata.uuid; }\n' +
            '}\n');
        GLib.file_set_contents(`${work}/shell-gi.js`,
            'export default { WindowTracker: { get_default: () => globalThis.hwStubTracker } };\n');
        let source = readText(`${dir}/extension.js`);
        for (const [specifier, standIn] of [
            ['resource:///org/gnome/shell/extensions/extension.js', './shell-extension.js'],
            ['gi://Shell', './shell-gi.js'],
        ]) {
            const quoted = `'${specifier}'`;
            check(source.split(quoted).length === 2, `module extension.js imports ${specifier} once`);
            source = source.replace(quoted, `'${standIn}'`);
        }
        GLib.file_set_contents(`${work}/extension.js`, source);
        GLib.file_set_contents(`${work}/focus.js`, readText(`${dir}/focus.js`));

        globalThis.hwStubTracker = tracker;
        globalThis.global = { display };
        const { Extension } = await import(`file://${work}/shell-extension.js`);
        const module = await import(`file://${work}/extension.js`);
        const ExtensionClass = module.default;
        check(typeof ExtensionClass === 'function' && ExtensionClass.prototype instanceof Extension,
            'module extension.js exports by default a class of the shell\'s Extension');

        const metadata = JSON.parse(readText(`${dir}/metadata.json`));
        const extension = new ExtensionClass(metadata);
        await expectUnpublished('module set: nothing is published at construction');
        extension.enable();
        await expectAnswers('module set');
        extension.disable();
        await expectUnpublished('module set: disable() withdraws the object');
        // The shell disables and enables again on every screen lock.
        extension.enable();
        display.focus_window = focusCases()[1][1];
        const again = await gdbusGet();
        check(again === focusCases()[1][2], 'module set: enabled again after a disable', again);
        display.focus_window = null;
        extension.disable();
        extension.disable();
        await expectUnpublished('module set: a second disable() is harmless');
    } finally {
        for (const name of ['extension.js', 'focus.js', 'shell-extension.js', 'shell-gi.js'])
            GLib.unlink(`${work}/${name}`);
        GLib.rmdir(work);
    }
}

// ---- the GNOME 43/44 copy of focus.js, through the legacy importer ----
async function checkLegacyFocus() {
    imports.searchPath.unshift(setDir('legacy'));
    const legacy = imports.focus;
    const service = new legacy.FocusService(display, tracker);
    await expectUnpublished('legacy set: nothing is published at import');
    service.export(Gio.DBus.session);
    await expectAnswers('legacy set');
    service.unexport();
    await expectUnpublished('legacy set: unexport() withdraws the object');
}

function checkMetadata() {
    const legacy = JSON.parse(readText(`${setDir('legacy')}/metadata.json`));
    const module = JSON.parse(readText(`${setDir('module')}/metadata.json`));
    for (const m of [legacy, module])
        check(m.uuid === 'focus@hourwarden.org', 'metadata.json names the uuid focus@hourwarden.org', m.uuid);
    check(JSON.stringify(legacy['shell-version']) === '["43","44"]', 'the imports-based set is for GNOME 43 and 44',
        JSON.stringify(legacy['shell-version']));
    const versions = module['shell-version'];
    check(versions.length > 0 && versions.every(v => /^\d+$/.test(v) && Number(v) >= 45) && versions.includes('45'),
        'the module set is for GNOME 45 and later only', JSON.stringify(versions));
}

async function main() {
    // Publish under the shell's own bus name, as the extension does inside the shell.
    const owned = await new Promise(resolve => {
        Gio.bus_own_name(Gio.BusType.SESSION, 'org.gnome.Shell', Gio.BusNameOwnerFlags.NONE,
            null, () => resolve(true), () => resolve(false));
    });
    check(owned, 'owns org.gnome.Shell on the private session bus');
    checkMetadata();
    await checkModuleSet();
    await checkLegacyFocus();
}

const loop = new GLib.MainLoop(null, false);
let crashed = null;
main().catch(e => {
    crashed = e;
}).finally(() => loop.quit());
loop.run();
if (crashed) {
    print(`FAIL: ${crashed}\n${crashed.stack ?? ''}`);
    failures++;
}
print(failures === 0 ? 'PASS' : `${failures} check(s) failed`);
System.exit(failures === 0 ? 0 : 1);
