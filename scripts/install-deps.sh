#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Hourwarden needs
# (scripts/install-deps.sh --runtime: only building and running).
# Idempotent: packages already present are not downloaded again.
set -euo pipefail

# What building and running the product needs (the tray asks the X server through XCB for the
# focused window and the idle time on X11, and xprop and xprintidle where it cannot connect; Qt's
# own dialog buttons read their translations from qt6-translations-l10n).
PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fontconfig fonts-dejavu-core
  nlohmann-json3-dev libfmt-dev libpcre2-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev libpq-dev libboost1.81-dev libasio-dev libcli11-dev ca-certificates
  libxcb1-dev libxcb-screensaver0-dev x11-utils xprintidle qt6-translations-l10n
)
# What the tests, the platform checks and the benchmarks add: the peers they run against (a DNS
# server, X servers and tools, the accessibility bus and its bindings that a screen reader reads
# with, a headless GNOME Shell) and the cross compilers. Left out with --runtime, so that
# installing the product does not put a desktop shell on the machine.
TEST_PKGS=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev mingw-w64 wine wine64 nsis dpkg-dev tcl
  dnsmasq-base dnsutils knot-dnsutils dnsperf postgresql haproxy
  xvfb xdotool openbox trayer imagemagick tmux procps util-linux iproute2 fonts-wqy-microhei
  systemd desktop-file-utils sudo openssl
  gnome-shell gjs libgl1-mesa-dri libegl-mesa0 gir1.2-gtk-3.0 dbus-daemon dbus-bin dunst
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  debhelper fakeroot lintian mmdebstrap binutils ccache
  nodejs chromium chromium-driver python3-selenium
)
# The owner's web page is built with node and npm (only for the cloud server and its tests); a
# node from elsewhere (NodeSource) carries its own npm, which Debian's npm package would clash with.
command -v npm >/dev/null 2>&1 || TEST_PKGS+=(npm)
[ "${1:-}" = "--runtime" ] || PKGS+=("${TEST_PKGS[@]}")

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
