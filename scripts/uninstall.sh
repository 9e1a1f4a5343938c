#!/usr/bin/env bash
# Removes what scripts/install.sh installed, as root: stops and disables the service, puts the
# machine's resolvers back (`hourwarden restore-dns`), removes the unit, the desktop entries, the
# GNOME Shell extension, the link and the install directory. Takes the same settings as install.sh
# (PREFIX, LINK, SYSTEMD_UNIT_DIR, AUTOSTART_DIR, APPLICATIONS_DIR, GNOME_EXTENSIONS_DIR,
# HW_SYSTEMD_RUNTIME_DIR).
# Kept: the service's log (notify.log in root's home) and each user's data folder
# (~/.local/share/hourwarden): they are the users' history, not the program.
set -euo pipefail

PREFIX=${PREFIX:-/opt/hourwarden/dist}
LINK=${LINK-/usr/local/bin/hourwarden}
SYSTEMD_UNIT_DIR=${SYSTEMD_UNIT_DIR:-/etc/systemd/system}
AUTOSTART_DIR=${AUTOSTART_DIR:-/etc/xdg/autostart}
APPLICATIONS_DIR=${APPLICATIONS_DIR:-/usr/local/share/applications}
GNOME_EXTENSIONS_DIR=${GNOME_EXTENSIONS_DIR:-/usr/share/gnome-shell/extensions}
SYSTEMD_RUNTIME_DIR=${HW_SYSTEMD_RUNTIME_DIR:-/run/systemd/system}
UNIT=hourwarden
GNOME_EXTENSION_UUID=focus@hourwarden.org

say() { printf '%s\n' "$*"; }
die() { printf 'uninstall.sh: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run it as root: sudo scripts/uninstall.sh"
case $PREFIX in
  /*) ;;
  *) die "PREFIX must be an absolute path, got '$PREFIX'" ;;
esac
PREFIX=${PREFIX%/}
[ -n "$PREFIX" ] || die "PREFIX must not be /"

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

HAVE_SYSTEMD=0
systemd_running && HAVE_SYSTEMD=1

# Stopping the service runs its exit hooks, which put the resolvers back.
if [ $HAVE_SYSTEMD = 1 ]; then
  systemctl disable --now "$UNIT" || say "systemctl could not stop $UNIT; going on"
fi
# A service still running from PREFIX (started by hand, or left by a stop that failed) would keep
# the resolver pointed at itself after its files are gone: it must end first, by its own exit hooks.
for p in /proc/[0-9]*; do
  [ "$p/exe" -ef "$PREFIX/hourwarden" ] 2>/dev/null || continue   # same file; no process per entry
  role=$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | sed -n 2p)
  case $role in
    ""|service) die "the service still runs (PID ${p#/proc/}): stop it (Ctrl-C where it runs, or kill -TERM ${p#/proc/}), then run this again" ;;
  esac
done

rm -f "$SYSTEMD_UNIT_DIR/multi-user.target.wants/$UNIT.service" "$SYSTEMD_UNIT_DIR/$UNIT.service"
[ $HAVE_SYSTEMD = 1 ] && systemctl daemon-reload
say "Removed the unit $UNIT"

if [ -x "$PREFIX/hourwarden" ]; then
  # A service that was killed, or run by hand, can leave a redirect recorded in the install
  # directory; restore-dns undoes it (and says so in its log lines) before the record goes.
  "$PREFIX/hourwarden" restore-dns
fi

rm -f "$AUTOSTART_DIR/hourwarden-tray.desktop" "$APPLICATIONS_DIR/hourwarden.desktop"
# A running shell keeps the extension loaded until the user logs out; the next login no longer
# finds it. The users' enabled-extensions lists keep its name, which a shell ignores.
rm -rf "${GNOME_EXTENSIONS_DIR:?}/$GNOME_EXTENSION_UUID"
# Only our own link goes, never a file of the same name that something else put there.
if [ -n "$LINK" ] && [ -L "$LINK" ] && [ "$(readlink "$LINK")" = "$PREFIX/hourwarden" ]; then
  rm -f "$LINK"
fi

if [ -d "$PREFIX" ]; then
  # Only a directory that holds our program is removed whole.
  [ -e "$PREFIX/hourwarden" ] || die "$PREFIX does not hold hourwarden; not removing it"
  # The folders install.sh had to create elsewhere go too, deepest first, and only when empty:
  # something else may have put files there since.
  created=()
  [ -f "$PREFIX/.created-dirs" ] && mapfile -t created <"$PREFIX/.created-dirs"
  rm -rf "$PREFIX"
  rmdir "$(dirname "$PREFIX")" 2>/dev/null || true   # /opt/hourwarden when it is empty
  # Written parents first, so the list read backwards is deepest first.
  for ((i = ${#created[@]} - 1; i >= 0; i--)); do
    case ${created[i]} in /*) rmdir "${created[i]}" 2>/dev/null || true ;; esac
  done
fi
say "Removed $PREFIX, the link, the desktop entries and the GNOME Shell extension. The logs (notify.log) and users' data are kept."
