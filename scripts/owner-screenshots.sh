#!/usr/bin/env bash
# Screenshots of the owner's web page for the README: its main screens at desktop and phone width,
# in English and Arabic, in headless Chromium against a loopback stand-in of the owner API.
# Needs a build with the page (ninja -C build hw_owner_page).
#   scripts/owner-screenshots.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=${2:-docs/screenshots}
[ -f "$BUILD/web/owner/index.html" ] || { echo "no page in $BUILD/web/owner: build the hw_owner_page target first" >&2; exit 1; }
exec /usr/bin/python3 tests/web/screenshots.py "$BUILD/web/owner" "$OUT"
