#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Hourwarden needs.
# Idempotent: packages already present are not downloaded again.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fontconfig fonts-dejavu-core
  nlohmann-json3-dev libfmt-dev libpcre2-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev libasio-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev mingw-w64
  dnsmasq-base dnsutils knot-dnsutils dnsperf
  xvfb x11-utils xdotool xprintidle openbox trayer imagemagick tmux procps util-linux iproute2
  systemd desktop-file-utils sudo openssl ca-certificates
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
