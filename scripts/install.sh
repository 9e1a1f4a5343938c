#!/usr/bin/env bash
# Installs the dependencies, builds Hourwarden, installs it into PREFIX (default /opt/hourwarden/dist)
# with a `hourwarden` link in /usr/local/bin, and shows the machine's current state with it.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${PREFIX:-/opt/hourwarden/dist}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target hourwarden hourwarden_gui
cmake --install build --prefix "$PREFIX" >/dev/null
ln -sf "$PREFIX/hourwarden" /usr/local/bin/hourwarden
echo "Installed into $PREFIX"

"$PREFIX/hourwarden" mode
"$PREFIX/hourwarden" status || true
