#!/usr/bin/env bash
# Loads the GNOME 43 file set of the Hourwarden Focus extension into a real GNOME Shell, run
# headless as a Wayland compositor inside a session bus of its own (dbus-run-session), and asks it
# over that bus, with gdbus, which window has the focus while real GTK clients open and close.
#
#   shell_test.sh SOURCE_ROOT
#
# Exit status: 0 passed, 1 failed, 77 skipped (no gnome-shell on this machine).
#
# Nothing of the user's session is touched: HOME and every XDG folder are in a temporary folder;
# the shell gets a private session bus and, for the logind proxy it insists on making, a private
# system bus with nothing on it (never the machine's). Every wait is bounded, every process this
# test starts is ended by its PID, and the temporary folder goes on every exit.
set -uo pipefail

UUID=focus@hourwarden.org
TOTAL_LIMIT_S=100

if [ "${1:-}" != --inner ]; then
  SRC=${1:?usage: shell_test.sh SOURCE_ROOT}
  if ! command -v gnome-shell >/dev/null 2>&1; then
    echo "SKIP: gnome-shell is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
  for tool in gjs gdbus dbus-run-session dbus-daemon gnome-extensions timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: gnome-shell is installed but $tool is not"; exit 1; }
  done
  TMP=$(mktemp -d /tmp/hw-gnome-shell-test.XXXXXX)
  trap 'rm -rf "$TMP"' EXIT
  mkdir -p "$TMP"/{home,config,cache,state,runtime,data/applications,system/gnome-shell/extensions,system/gnome-shell/modes}
  chmod 0700 "$TMP/runtime"
  # Where scripts/install.sh puts it: a system data folder (here one of the temporary folder that
  # comes first in XDG_DATA_DIRS), so the shell loads it as a machine-wide extension.
  cp -r "$SRC/packaging/linux/gnome-extension/legacy" "$TMP/system/gnome-shell/extensions/$UUID"
  # The user session without the overview that GNOME opens at login: while it is up, a new window
  # does not take the focus. The shell reads session modes from the system data folders only.
  printf '{ "parentMode": "user", "hasOverview": false }\n' >"$TMP/system/gnome-shell/modes/hourwarden-test.json"
  # One of the two test clients has a launcher, so the shell's app tracker knows it by its .desktop
  # id; the other has none, and is known only by its Wayland app id.
  printf '[Desktop Entry]\nType=Application\nName=Focus Probe\nExec=/bin/false\nNoDisplay=true\n' \
    >"$TMP/data/applications/org.hourwarden.FocusProbe.desktop"
  # Settings in a key file of the temporary folder, never dconf's database of the user.
  timeout -k 5 "$TOTAL_LIMIT_S" env -i PATH="/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    HOME="$TMP/home" XDG_CONFIG_HOME="$TMP/config" XDG_CACHE_HOME="$TMP/cache" XDG_STATE_HOME="$TMP/state" \
    XDG_DATA_HOME="$TMP/data" XDG_DATA_DIRS="$TMP/system:/usr/local/share:/usr/share" XDG_RUNTIME_DIR="$TMP/runtime" \
    GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
    dbus-run-session -- bash "$0" --inner "$TMP" "$SRC" 2>"$TMP/bus.log"
  status=$?
  if [ $status -ne 0 ]; then
    [ $status -eq 124 ] && echo "FAIL: the test did not end within ${TOTAL_LIMIT_S}s"
    echo "--- the shell's log (last 60 lines) ---"
    tail -n 60 "$TMP/shell.log" 2>/dev/null
    echo "--- the session bus and the clients (last 30 lines) ---"
    tail -n 30 "$TMP/bus.log" 2>/dev/null
    exit 1
  fi
  exit 0
fi

# ---- inside the private session bus ----
ulimit -c 0   # the shell may crash on its way out; no core file lands outside the temporary folder
TMP=$2
SRC=$3
CLIENT=$SRC/tests/gnome_extension/focus_client.js
SYSTEM_BUS_PID="" SHELL_PID="" CLIENT_PIDS=()

fail() { echo "FAIL: $*"; exit 1; }

# Ends one process this test started: TERM, up to 5 s to go, then KILL.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  local pid
  for pid in "${CLIENT_PIDS[@]}"; do stop_pid "$pid"; done
  stop_pid "$SHELL_PID"
  stop_pid "$SYSTEM_BUS_PID"
}
trap cleanup EXIT

# Polls `cmd...` every 0.2 s until it succeeds, for at most `seconds`.
wait_for() {
  local seconds=$1 i
  shift
  for i in $(seq $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}

get() { gdbus call --session --timeout 5 -d org.gnome.Shell -o /org/hourwarden/Focus -m org.hourwarden.Focus.Get 2>&1; }
LAST=""
get_is() { LAST=$(get); [ "$LAST" = "$1" ]; }
get_fails() { LAST=$(get); [[ $LAST == Error:* ]]; }
expect_get() {  # expected gdbus output, what it stands for
  wait_for 10 get_is "$1" || fail "$2: Get answered [$LAST], expected [$1]"
  echo "ok: $2: $1"
}

# Starts a GTK client showing a window titled $1 under the app id $2; sets CLIENT_PID.
start_client() {
  local out=$TMP/client-$RANDOM.out
  WAYLAND_DISPLAY=hw-test-wayland gjs "$CLIENT" "$1" "$2" >"$out" 2>&1 &
  CLIENT_PID=$!
  CLIENT_PIDS+=("$CLIENT_PID")
  wait_for 15 grep -q SHOWN "$out" || { cat "$out"; fail "the client window '$1' was not shown"; }
}

# The private system bus: a custom bus that allows everything, on a socket in the temporary folder.
cat >"$TMP/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=$TMP/runtime/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$TMP/system-bus.conf" --nofork --nopidfile >"$TMP/system-bus.log" 2>&1 &
SYSTEM_BUS_PID=$!
wait_for 10 test -S "$TMP/runtime/system_bus_socket" || fail "the private system bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$TMP/runtime/system_bus_socket

gnome-shell --mode=hourwarden-test --headless --wayland --no-x11 --wayland-display=hw-test-wayland \
  --virtual-monitor 1280x800 >"$TMP/shell.log" 2>&1 &
SHELL_PID=$!
shell_up() {
  kill -0 "$SHELL_PID" 2>/dev/null || fail "gnome-shell exited during start-up"
  grep -q "GNOME Shell started" "$TMP/shell.log"
}
wait_for 40 shell_up || fail "gnome-shell did not finish starting within 40 s"
echo "ok: gnome-shell $(gnome-shell --version | sed 's/GNOME Shell //') runs headless"

# Installed but not enabled: nothing is published.
get_fails || fail "Get answered before the extension was enabled: $LAST"

# What the tray does at start (its enable_gnome_extension), against this shell's settings.
timeout 10 gnome-extensions enable "$UUID" || fail "gnome-extensions enable failed"
wait_for 15 get_is "('', '', uint32 0)" || fail "the enabled extension did not answer Get with no window focused: [$LAST]"
echo "ok: enabled; with no window focused Get answers ('', '', uint32 0)"

# A window of an application that the app tracker knows by its launcher. The title has quotes, a
# comma and a non-ASCII letter, which travel typed over the bus.
start_client "Probe 'one', \"quoted\" ✓" org.hourwarden.FocusProbe
FIRST=$CLIENT_PID
# gdbus prints a text that holds a single quote between double quotes.
FIRST_ANSWER="('org.hourwarden.FocusProbe.desktop', \"Probe 'one', \\\"quoted\\\" ✓\", uint32 $FIRST)"
expect_get "$FIRST_ANSWER" "the focused window of a known application"

# A second window takes the focus; its application has no launcher, so the Wayland app id names it.
start_client "Second window" org.hourwarden.Unlisted
SECOND=$CLIENT_PID
expect_get "('org.hourwarden.Unlisted', 'Second window', uint32 $SECOND)" "the focus moved to an unlisted application"

# Closing it gives the focus back to the first window.
stop_pid "$SECOND"
expect_get "$FIRST_ANSWER" "the focus went back after the second window closed"

# Disabling (as the shell does on screen lock) unpublishes the object; enabling publishes it again.
timeout 10 gnome-extensions disable "$UUID" || fail "gnome-extensions disable failed"
wait_for 10 get_fails || fail "Get still answered after the extension was disabled: [$LAST]"
echo "ok: disabled; Get fails: $LAST"
timeout 10 gnome-extensions enable "$UUID" || fail "gnome-extensions enable failed the second time"
expect_get "$FIRST_ANSWER" "enabled again, the same answer"

# The last window closes: no focus, the empty answer.
stop_pid "$FIRST"
expect_get "('', '', uint32 0)" "no window left"

grep -n "focus@hourwarden.org\|hourwarden/Focus" "$TMP/shell.log" && fail "the shell logged errors about the extension"
echo "PASS"
