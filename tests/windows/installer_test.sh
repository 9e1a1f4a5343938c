#!/bin/sh
# The Windows installer with Wine: a silent install into a temporary folder, then the uninstaller.
# The service wrapper is the recording stand-in (hw_child as winsw.exe), so the service manager's
# commands are recorded, never run. Checks what was installed, the wrapper's calls and their order,
# and that uninstalling removes the program but not state the service left in the install folder.
#   installer_test.sh <installer.exe>   (WINEPREFIX and HW_WINE set by the caller)
set -eu
INSTALLER=$1
WINE=${HW_WINE:?}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/hw-installer-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
CALLS=$WORK/calls.log
fail() { echo "FAIL: $*" >&2; [ -f "$CALLS" ] && sed 's/^/  calls: /' "$CALLS" >&2; exit 1; }
export HW_FAKE_CALLS="Z:$(echo "$CALLS" | tr / '\\')"

DIR=$WORK/Hourwarden
WINDIR_PATH="Z:$(echo "$DIR" | tr / '\\')"
"$WINE" "$INSTALLER" /S "/D=$WINDIR_PATH" || fail "the installer exited with $?"

for f in dist/hourwarden.exe dist/data winsw.exe winsw.xml uninstall.exe; do
  [ -e "$DIR/$f" ] || fail "$f was not installed"
done
cmp -s "$DIR/winsw.xml" "$(dirname "$0")/../../packaging/windows/winsw.xml" || fail "winsw.xml differs from packaging/windows/winsw.xml"
[ "$(cat "$CALLS")" = "$(printf 'winsw [install]\nwinsw [start]')" ] || fail "install: wrong wrapper calls"

# State of the service's own in the install folder (its configuration) stays.
echo '{}' >"$DIR/config.json"
: >"$CALLS"
# _?= runs the uninstaller in place and waits for it.
"$WINE" "$DIR/uninstall.exe" /S "_?=$WINDIR_PATH" || fail "the uninstaller exited with $?"
# The wrapper was stopped, then unregistered (restore-dns, the real program, ran in between).
[ "$(cat "$CALLS")" = "$(printf 'winsw [stop]\nwinsw [uninstall]')" ] || fail "uninstall: wrong wrapper calls"
[ ! -e "$DIR/dist" ] || fail "dist was not removed"
[ ! -e "$DIR/winsw.exe" ] || fail "winsw.exe was not removed"
[ -e "$DIR/config.json" ] || fail "the service's configuration was removed"
echo "installer: install and uninstall as expected"
