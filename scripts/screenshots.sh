#!/usr/bin/env bash
# Renders every window and tab of the tray on a private Xvfb into docs/screenshots/ (PNG), in
# English and Arabic (what the README shows) or in the languages HW_SHOT_LANGS names. The service
# is played by a real control server on a free loopback port over a temporary install; nothing on
# this machine is changed.
#   scripts/screenshots.sh [OUT_DIR]                       (default docs/screenshots)
#   HW_SHOT_LANGS="de fr ja" scripts/screenshots.sh DIR    (or HW_SHOT_LANGS=all: all nine)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${HW_BUILD_DIR:-build}
OUT=${1:-docs/screenshots}
cmake --build "$BUILD" -j2 --target hw_gui_screenshots >/dev/null
mkdir -p "$OUT"
# xvfb-run picks a free display number itself (-a); the screen is larger than any window.
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb "$BUILD/tests/gui/hw_gui_screenshots" "$OUT"
