#!/usr/bin/env bash
# Runs module_check.js inside a private session bus, away from the user's session.
#   module_check.sh SOURCE_ROOT
# Exit status: 0 passed, 1 failed, 77 skipped (gjs, which GNOME Shell brings, is not installed).
set -uo pipefail
SRC=${1:?usage: module_check.sh SOURCE_ROOT}
for tool in gjs gdbus dbus-run-session timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
TMP=$(mktemp -d /tmp/hw-gnome-module-check.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
timeout -k 5 60 env -i PATH="/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 HOME="$TMP" TMPDIR="$TMP" \
  XDG_RUNTIME_DIR="$TMP" dbus-run-session -- gjs -m "$SRC/tests/gnome_extension/module_check.js" "$SRC" \
  2>"$TMP/bus.log"
status=$?
[ $status -eq 0 ] || { cat "$TMP/bus.log"; exit 1; }
