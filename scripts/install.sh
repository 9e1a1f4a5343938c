#!/usr/bin/env bash
# Installs the dependencies, builds Hourwarden, installs it into PREFIX (default /opt/hourwarden/dist)
# with a `hourwarden` link in /usr/local/bin, and shows the machine's current state with it.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${PREFIX:-/opt/hourwarden/dist}
LINK=${LINK-/usr/local/bin/hourwarden}   # LINK= (empty) installs no link

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target hourwarden hourwarden_gui
cmake --install build --prefix "$PREFIX" >/dev/null
if [ -n "$LINK" ]; then ln -sf "$PREFIX/hourwarden" "$LINK"; fi
echo "Installed into $PREFIX"

"$PREFIX/hourwarden" mode
"$PREFIX/hourwarden" status || true
