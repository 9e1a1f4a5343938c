#!/usr/bin/env bash
# Redraws icon/logo.ico from tools/make_icon (run after changing the drawing or the palette).
#   scripts/make-icon.sh [PREVIEW.png]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC -I"$root/src" "$root/tools/make_icon/make_icon.cpp" -o "$work/make_icon" \
  $(pkg-config --cflags --libs Qt6Gui Qt6Core)
QT_QPA_PLATFORM=offscreen "$work/make_icon" "$root/icon/logo.ico" "$@"
echo "wrote $root/icon/logo.ico"
