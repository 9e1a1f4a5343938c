#!/bin/sh
# start: one persistent wineserver for WINEPREFIX, the prefix initialised; stop: that server ended.
# Only ever the server of this run's own prefix: `wineserver -k` acts on WINEPREFIX's server alone.
set -eu
: "${WINEPREFIX:?}" "${HW_WINE:?}" "${HW_WINESERVER:?}"
case "${1:-}" in
start)
  # Sockets of Windows programs are opened by wineserver: it must not live in the machine's own
  # network namespace, or the tests' servers would listen there.
  if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ] && [ -z "${HW_WINE_ALLOW_HOST_NET:-}" ]; then
    echo "wine_server.sh: refusing to start wineserver in the machine's network namespace;" >&2
    echo "  run the Windows tests through scripts/test-windows.sh (a private one)" >&2
    exit 1
  fi
  mkdir -p "$WINEPREFIX"
  # A server of this prefix that is already up (started on demand by a test) is made persistent.
  # The server and Wine's own background programs outlive this script: none of them may keep the
  # test runner's output open, or the runner waits for them until its time-out.
  "$HW_WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  # The prefix is made once (seconds) and reused by later runs; wineboot -i brings it up to date.
  WINELOADER=$HW_WINE "$HW_WINE" wineboot.exe -i </dev/null >/dev/null 2>&1
  echo "wineserver up for $WINEPREFIX"
  ;;
stop)
  "$HW_WINESERVER" -k || true
  ;;
*)
  echo "usage: wine_server.sh start|stop" >&2
  exit 2
  ;;
esac
