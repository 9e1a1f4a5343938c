#!/usr/bin/env bash
# Installs Hourwarden on a Linux machine, as root: the dependencies, a build, the program in PREFIX,
# a `hourwarden` link on the search path, the systemd unit "hourwarden" (enabled and started), the
# tray's autostart entry and its launcher, and the GNOME Shell extension that lets the tray see the
# focused window under Wayland (only where gnome-shell is installed). Shows the machine's state
# with the new program at the end.
#
# Settings (environment):
#   PREFIX            install directory                       (/opt/hourwarden/dist)
#   LINK              link on the search path; empty: none    (/usr/local/bin/hourwarden)
#   SYSTEMD_UNIT_DIR  where the unit goes                     (/etc/systemd/system)
#   AUTOSTART_DIR     the tray's login entry                  (/etc/xdg/autostart)
#   APPLICATIONS_DIR  the launcher entry                      (/usr/local/share/applications)
#   GNOME_EXTENSIONS_DIR  machine-wide GNOME Shell extensions (/usr/share/gnome-shell/extensions)
#   HW_BUILD_DIR      build folder                            (build)
#   HW_SKIP_BUILD=1   install what HW_BUILD_DIR already holds: no packages, no build
#   HW_SYSTEMD_RUNTIME_DIR  present only when systemd runs    (/run/systemd/system)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

PREFIX=${PREFIX:-/opt/hourwarden/dist}
LINK=${LINK-/usr/local/bin/hourwarden}
SYSTEMD_UNIT_DIR=${SYSTEMD_UNIT_DIR:-/etc/systemd/system}
AUTOSTART_DIR=${AUTOSTART_DIR:-/etc/xdg/autostart}
APPLICATIONS_DIR=${APPLICATIONS_DIR:-/usr/local/share/applications}
GNOME_EXTENSIONS_DIR=${GNOME_EXTENSIONS_DIR:-/usr/share/gnome-shell/extensions}
BUILD=${HW_BUILD_DIR:-build}
SYSTEMD_RUNTIME_DIR=${HW_SYSTEMD_RUNTIME_DIR:-/run/systemd/system}
UNIT=hourwarden
GNOME_EXTENSION_UUID=focus@hourwarden.org
# The install directory that the packaging files name; replaced by PREFIX when they are installed.
PACKAGED_PREFIX=/opt/hourwarden/dist

say() { printf '%s\n' "$*"; }
die() { printf 'install.sh: %s\n' "$*" >&2; exit 1; }

# The folders this installation had to create outside PREFIX, written down in PREFIX so that
# uninstall.sh takes away exactly those (when empty) and no folder that was there before.
CREATED_DIRS=()
make_dir() {
  local d=$1 missing=()
  while [ ! -d "$d" ]; do
    missing=("$d" "${missing[@]}")
    d=$(dirname "$d")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  mkdir -p "$1"
  CREATED_DIRS+=("${missing[@]}")
}

[ "$(id -u)" -eq 0 ] || die "run it as root: sudo scripts/install.sh"
# The path goes into the unit's command line, the desktop entries and sed: plain characters only.
case $PREFIX in
  /*) ;;
  *) die "PREFIX must be an absolute path, got '$PREFIX'" ;;
esac
[[ $PREFIX =~ ^[A-Za-z0-9._/+-]+$ ]] || die "PREFIX may hold only letters, digits and . _ / + -, got '$PREFIX'"
PREFIX=${PREFIX%/}

# systemd is the service manager only when it booted the machine and answers: a container has
# systemctl installed but no running systemd ("offline"). "degraded" still runs services.
systemd_running() {
  [ -d "$SYSTEMD_RUNTIME_DIR" ] || return 1
  command -v systemctl >/dev/null 2>&1 || return 1
  local state
  state=$(systemctl is-system-running 2>/dev/null || true)
  case $state in
    ""|offline|unknown) return 1 ;;
    *) return 0 ;;
  esac
}

# The packaging file `src` with the install directory put in, as `dest` (mode 0644). The icon line
# stays only when the icon was installed.
install_packaging_file() {
  local src=$1 dest=$2 tmp
  make_dir "$(dirname "$dest")"
  tmp=$(mktemp "$dest.XXXXXX")
  sed "s#$PACKAGED_PREFIX#$PREFIX#g" "$ROOT/packaging/linux/$src" >"$tmp"
  if [ ! -f "$PREFIX/icon/logo.ico" ]; then sed -i '/^Icon=/d' "$tmp"; fi
  install -m 0644 "$tmp" "$dest"
  rm -f "$tmp"
}

# The major version of the installed GNOME Shell ("GNOME Shell 43.9" gives 43); empty when the
# shell does not say.
gnome_shell_major() {
  local out
  out=$(gnome-shell --version 2>/dev/null || true)
  if [[ $out =~ GNOME\ Shell\ ([0-9]+) ]]; then printf '%s\n' "${BASH_REMATCH[1]}"; fi
}

# The extension's file set for the installed shell: GNOME 45 replaced the imports-based format with
# modules, and neither shell loads the other's. A version it cannot read gets the set for GNOME 43,
# the shell of Debian 12. The folder is replaced whole, so that no file of the other set stays.
install_gnome_extension() {
  if ! command -v gnome-shell >/dev/null 2>&1; then
    say "No GNOME Shell on this machine: its extension was not installed"
    return
  fi
  local major set=legacy dest tmp
  major=$(gnome_shell_major)
  if [ -n "$major" ] && [ "$major" -ge 45 ]; then set=module; fi
  dest=$GNOME_EXTENSIONS_DIR/$GNOME_EXTENSION_UUID
  make_dir "$GNOME_EXTENSIONS_DIR"
  tmp=$dest.new
  rm -rf "$tmp"
  install -d -m 0755 "$tmp"
  install -m 0644 "$ROOT/packaging/linux/gnome-extension/$set/"* "$tmp/"
  rm -rf "$dest"
  mv "$tmp" "$dest"
  say "Installed the GNOME Shell extension $GNOME_EXTENSION_UUID for GNOME ${major:-43 (version unknown)} into $dest; it is active from the users' next login"
}

if [ "${HW_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh --runtime
  # A first build leaves out the tests (their packages are not installed) and the cloud server
  # with its web page (they run on a host of their own); an existing build directory keeps its
  # own choice.
  tests_opt=()
  [ -f "$BUILD/CMakeCache.txt" ] || tests_opt=(-DHW_BUILD_TESTS=OFF -DHW_BUILD_CLOUD_SERVER=OFF -DHW_BUILD_OWNER_PAGE=OFF)
  # The build's progress lines go to a log; a failure shows its end.
  mkdir -p "$BUILD"
  build_log=$BUILD/install-build.log
  say "Building hourwarden (log: $build_log)"
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests_opt[@]}" "${launcher[@]}" &&
         cmake --build "$BUILD" -j"$(nproc)" --target hourwarden hourwarden_gui; } >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    die "the build failed (whole log: $build_log)"
  fi
fi
[ -f "$BUILD/cmake_install.cmake" ] || die "no build in $BUILD (run without HW_SKIP_BUILD=1)"

HAVE_SYSTEMD=0
systemd_running && HAVE_SYSTEMD=1

# A running service holds the executable open: stop it (its exit puts the resolvers back) before
# the new one is copied over it.
if [ $HAVE_SYSTEMD = 1 ] && systemctl is-active --quiet "$UNIT" 2>/dev/null; then
  say "Stopping the running service for the update"
  systemctl stop "$UNIT"
fi

# Stripped: the debug information is for the build tree, not for the machine (about 3 MB instead
# of about 100).
make_dir "$(dirname "$PREFIX")"
cmake --install "$BUILD" --prefix "$PREFIX" --strip >/dev/null
say "Installed into $PREFIX"
if [ -n "$LINK" ]; then
  make_dir "$(dirname "$LINK")"
  ln -sfn "$PREFIX/hourwarden" "$LINK"
  say "Linked $LINK"
fi

# Every start of the program first carries the files of an installation made under the former
# name over; run it once before deciding whether a configuration exists, so that an adopted
# config.json is kept rather than shadowed by the fresh one below.
"$PREFIX/hourwarden" mode >/dev/null

# Without a config.json the service enforces the default rules at once (shutdown from 20:00 to
# 07:00 included) before anyone has chosen them. A fresh install waits for the first setup
# instead; an existing file is never touched. The layout is the program's own (2 blanks).
if [ ! -e "$PREFIX/config.json" ]; then
  (umask 022 && printf '{\n  "ENFORCEMENT_STARTED": false\n}' >"$PREFIX/config.json")
  say "Wrote $PREFIX/config.json: nothing is enforced until the first setup"
fi

install_packaging_file hourwarden.service "$SYSTEMD_UNIT_DIR/$UNIT.service"
install_packaging_file hourwarden-tray.desktop "$AUTOSTART_DIR/hourwarden-tray.desktop"
install_packaging_file hourwarden.desktop "$APPLICATIONS_DIR/hourwarden.desktop"
say "Installed the unit $SYSTEMD_UNIT_DIR/$UNIT.service and the desktop entries"
install_gnome_extension

RUN_AS=${LINK:-$PREFIX/hourwarden}
[ -n "$LINK" ] && RUN_AS=hourwarden
if [ $HAVE_SYSTEMD = 1 ]; then
  systemctl daemon-reload
  systemctl enable --now "$UNIT"
  say "The service runs: systemctl status $UNIT, journalctl -u $UNIT"
else
  # What `systemctl enable` does, done by hand so that it needs no running systemd: the unit
  # starts at the next boot with systemd.
  make_dir "$SYSTEMD_UNIT_DIR/multi-user.target.wants"
  ln -sfn "$SYSTEMD_UNIT_DIR/$UNIT.service" "$SYSTEMD_UNIT_DIR/multi-user.target.wants/$UNIT.service"
  say ""
  say "systemd is not running on this machine (a container?), so the service was NOT started."
  say "The unit is installed and enabled; it starts at the next boot under systemd."
  say "To run the service now, in the foreground (Ctrl-C stops it and restores DNS):"
  say "    sudo $RUN_AS service"
  say ""
fi

# What this run created outside PREFIX, added to what earlier runs created.
if [ ${#CREATED_DIRS[@]} -gt 0 ]; then
  printf '%s\n' "${CREATED_DIRS[@]}" >>"$PREFIX/.created-dirs"
fi

"$PREFIX/hourwarden" mode
"$PREFIX/hourwarden" status || true
say "Next: sudo $RUN_AS config   (or open the tray: $RUN_AS gui)"
