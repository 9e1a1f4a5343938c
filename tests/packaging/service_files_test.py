#!/usr/bin/env python3
"""The macOS launchd property list and the Windows service wrapper's file: each parses, runs
`hourwarden service` the way the platform's service manager must, and carries the names the
setup tool's restart commands use (read from the source, so a renamed label fails here).
The checks are also run on broken copies, each of which they must reject."""
import copy
import pathlib
import plistlib
import re
import sys
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLIST = ROOT / "packaging/macos/com.hourwarden.service.plist"
WINSW = ROOT / "packaging/windows/winsw.xml"
SETUP_H = ROOT / "src/cli/setup.h"


def source_constant(name):
    m = re.search(r'\b%s\s*=\s*"([^"]*)"' % name, SETUP_H.read_text())
    if not m:
        raise AssertionError("%s not found in %s" % (name, SETUP_H))
    return m.group(1)


def seconds(text):
    m = re.fullmatch(r"\s*(\d+)\s*(sec|min|hour)?\s*", text or "")
    if not m:
        raise AssertionError("not a duration: %r" % text)
    return int(m.group(1)) * {"sec": 1, None: 1, "min": 60, "hour": 3600}[m.group(2)]


def check_plist(p, file_name):
    label = source_constant("LAUNCHD_LABEL")
    plist_path = source_constant("LAUNCHD_PLIST")
    assert p.get("Label") == label, "label %r, the restart uses %r" % (p.get("Label"), label)
    assert plist_path == "/Library/LaunchDaemons/" + file_name, "installed as %s, restarted as %s" % (file_name, plist_path)
    assert file_name == label + ".plist", "file %s for label %s" % (file_name, label)
    args = p.get("ProgramArguments")
    assert isinstance(args, list) and len(args) == 2, "ProgramArguments %r" % (args,)
    assert args[0] == "/opt/hourwarden/dist/hourwarden", "program %r" % args[0]
    assert args[1] == "service", "runs %r, not the service" % args[1:]
    assert p.get("UserName", "root") == "root", "runs as %r" % p.get("UserName")
    assert p.get("RunAtLoad") is True, "not started at boot"
    assert p.get("KeepAlive") is True, "not kept alive"
    # launchd stops a job with SIGTERM and sends SIGKILL after ExitTimeOut (20 s when unset): the
    # service needs a few seconds to put the resolvers back.
    assert p.get("ExitTimeOut", 20) >= 10, "ExitTimeOut %r leaves no time to restore DNS" % p.get("ExitTimeOut")
    assert "StopSignal" not in p and "Disabled" not in p, "stop signal or disabled flag set"
    assert "LaunchOnlyOnce" not in p, "would not be restarted"


def check_winsw(root, file_name):
    assert root.tag == "service", "root element %s" % root.tag
    text = lambda tag: (root.findtext(tag) or "").strip()
    # `winsw restart` (the setup tool's restart) reads the .xml named like the wrapper.
    assert file_name == "winsw.xml", "the wrapper winsw.exe would not find %s" % file_name
    assert text("id") == "hourwarden", "service id %r" % text("id")
    exe, wd = text("executable"), text("workingdirectory")
    assert exe == r"%BASE%\dist\hourwarden.exe", "executable %r" % exe
    # The restart runs "..\winsw.exe" relative to the service's working directory, and the
    # program's own install directory is its folder's parent: both are %BASE%.
    assert wd == r"%BASE%\dist", "working directory %r" % wd
    assert text("arguments") == "service", "arguments %r" % text("arguments")
    assert text("startmode") == "Automatic", "start mode %r" % text("startmode")
    assert root.find("serviceaccount") is None, "runs under an account other than LocalSystem"
    actions = [f.get("action") for f in root.findall("onfailure")]
    assert actions and all(a == "restart" for a in actions), "on failure: %r" % actions
    assert seconds(text("stoptimeout")) >= 10, "stoptimeout %r leaves no time to restore DNS" % text("stoptimeout")
    assert text("stopparentprocessfirst") == "true", "the children would be stopped before the service"
    assert root.find("stopexecutable") is None and root.find("stoparguments") is None, "a stop command instead of Ctrl+C"


def rejects(check, broken, file_name, what):
    try:
        check(broken, file_name)
    except AssertionError:
        return None
    return "the checks accept a broken file: " + what


def main():
    failures = []
    plist = plistlib.loads(PLIST.read_bytes())
    win = ET.parse(WINSW).getroot()
    for check, data, name in ((check_plist, plist, PLIST.name), (check_winsw, win, WINSW.name)):
        try:
            check(data, name)
        except AssertionError as e:
            failures.append("%s: %s" % (name, e))

    def plist_with(**changes):
        p = copy.deepcopy(plist)
        for k, v in changes.items():
            if v is None:
                p.pop(k, None)
            else:
                p[k] = v
        return p

    broken_plists = [
        ("another label", plist_with(Label="org.hourwarden.daemon"), PLIST.name),
        ("not kept alive", plist_with(KeepAlive=False), PLIST.name),
        ("not at boot", plist_with(RunAtLoad=None), PLIST.name),
        ("the tray, not the service", plist_with(ProgramArguments=["/opt/hourwarden/dist/hourwarden", "gui"]), PLIST.name),
        ("as a user", plist_with(UserName="nobody"), PLIST.name),
        ("killed at once", plist_with(ExitTimeOut=1), PLIST.name),
        ("file named otherwise", plist, "hourwarden.plist"),
    ]
    for what, p, name in broken_plists:
        r = rejects(check_plist, p, name, what)
        if r:
            failures.append(r)

    def win_with(tag, value=None, remove=False, add=None):
        r = copy.deepcopy(win)
        if remove:
            for e in r.findall(tag):
                r.remove(e)
        elif add is not None:
            ET.SubElement(r, tag, add)
        else:
            r.find(tag).text = value
        return r

    broken_wins = [
        ("another id", win_with("id", "Hourwarden Service"), WINSW.name),
        ("no restart on failure", win_with("onfailure", remove=True), WINSW.name),
        ("a failure action of none", win_with("onfailure", add={"action": "none"}), WINSW.name),
        ("as another account", win_with("serviceaccount", add={}), WINSW.name),
        ("killed at once", win_with("stoptimeout", "1 sec"), WINSW.name),
        ("the program beside the wrapper", win_with("executable", r"%BASE%\hourwarden.exe"), WINSW.name),
        ("no service argument", win_with("arguments", "gui"), WINSW.name),
        ("a name the wrapper does not read", win, "hourwarden.xml"),
    ]
    for what, r, name in broken_wins:
        res = rejects(check_winsw, r, name, what)
        if res:
            failures.append(res)

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("service files: launchd property list and service wrapper configuration check out")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
