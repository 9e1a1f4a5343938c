#!/usr/bin/env bash
# The Debian package, end to end, never on this machine itself:
#   1. built from the working tree with dpkg-buildpackage -b (no tests: they ran already);
#   2. checked with lintian (warnings and errors fail; overrides in debian/ say why);
#   3. installed, upgraded, removed and purged in a throwaway Debian root made by mmdebstrap
#      (cached by its package list under /var/cache/hourwarden-test-root), entered with
#      `unshare -mnpf` and chroot: private mounts, an empty network with loopback only, its own
#      /proc, a fresh /run and /tmp (nothing of the host's /run or D-Bus), and fake-bin first on
#      PATH, where systemctl, deb-systemd-invoke, timedatectl and shutdown only record their calls.
# The sequence: a former installation from source is adopted by installing the previous version
# (the same package re-versioned lower), the user's rules survive the upgrade to this version, a
# service killed while it redirected DNS leaves its redirect behind, `remove` undoes it, and `purge`
# leaves the root exactly as it was before the first install.
#
# Usage (as root): tests/packaging/deb_test.sh [hourwarden_VERSION_ARCH.deb]
#   Without an argument the package is built first. HW_TEST_ROOT_CACHE moves the root cache.
# Prints the time each stage took. Exit status 77: a tool is missing or not root (skipped).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
CACHE=${HW_TEST_ROOT_CACHE:-/var/cache/hourwarden-test-root}
SUITE=bookworm
DIST=/opt/hourwarden/dist

skip() { printf 'deb_test: SKIP: %s\n' "$*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap, unshare, chroot)"
for t in dpkg-buildpackage dpkg-deb lintian mmdebstrap unshare chroot readelf; do
  command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (scripts/install-deps.sh)"
done

WORK=$(mktemp -d /tmp/hw-deb-test.XXXXXX)
R=$WORK/root
cleanup() {
  # Mounts live in the unshared namespaces only and are gone with them; the root is plain files.
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILS=0
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then printf 'ok   %s\n' "$what"; else fail "$what"; fi
}
stage_start() { STAGE=$1; STAGE_T0=$(date +%s); printf '\n== %s\n' "$1"; }
stage_end() { printf '== %s: %s s\n' "$STAGE" "$(( $(date +%s) - STAGE_T0 ))"; }

# --- 1. the package --------------------------------------------------------------------------------
DEB=${1:-}
if [ -z "$DEB" ]; then
  stage_start "package build"
  # A fixed folder (ignored by git): the compiler cache sees the same paths every run.
  BUILD_DIR=${HW_DEB_BUILD_DIR:-$SRC/build-deb}
  rm -rf "$BUILD_DIR/src" "$BUILD_DIR"/hourwarden_* "$BUILD_DIR"/hourwarden-dbgsym_*
  mkdir -p "$BUILD_DIR/src"
  # The working tree as git sees it (tracked and new files, ignored ones left out).
  (cd "$SRC" && git ls-files -co --exclude-standard -z) | (cd "$SRC" && tar --null -T - -cf -) | tar -x -C "$BUILD_DIR/src"
  if ! (cd "$BUILD_DIR/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -uc -us >"$BUILD_DIR/build.log" 2>&1); then
    tail -40 "$BUILD_DIR/build.log"
    echo "FAIL: the package did not build (log: $BUILD_DIR/build.log)"
    exit 1
  fi
  DEB=$(ls "$BUILD_DIR"/hourwarden_*.deb)
  stage_end
fi
[ -f "$DEB" ] || { echo "no package at $DEB"; exit 1; }
DEB=$(readlink -f "$DEB")
VERSION=$(dpkg-deb -f "$DEB" Version)
printf 'package: %s (%s, %s KiB)\n' "$(basename "$DEB")" "$VERSION" "$(( $(stat -c %s "$DEB") / 1024 ))"

# --- 2. lintian --------------------------------------------------------------------------------------
stage_start "lintian"
if lintian --fail-on error,warning --info "$DEB" >"$WORK/lintian" 2>&1; then
  printf 'ok   lintian: no errors or warnings\n'
else
  cat "$WORK/lintian"
  fail "lintian"
fi
stage_end

# The previous version: the same package, re-versioned lower.
mkdir -p "$WORK/old"
dpkg-deb -R "$DEB" "$WORK/old/pkg"
sed -i "s/^Version: .*/Version: ${VERSION}~prev1/" "$WORK/old/pkg/DEBIAN/control"
OLD=$WORK/old/hourwarden_${VERSION}~prev1.deb
dpkg-deb -b "$WORK/old/pkg" "$OLD" >/dev/null

# --- 3. the throwaway root ---------------------------------------------------------------------------
stage_start "throwaway root"
# What the package needs installed beforehand (it is installed with dpkg, offline): its Depends,
# each group's first choice, without versions; and deb-systemd-helper for the unit.
mapfile -t PKGS < <(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u)
PKGS+=(init-system-helpers)
LIST=$(printf '%s\n' "$SUITE" minbase "${PKGS[@]}" | sort -u)
HASH=$(printf '%s' "$LIST" | sha256sum | cut -c1-16)
TAR=$CACHE/$HASH.tar
if [ ! -f "$TAR" ]; then
  mkdir -p "$CACHE"
  printf 'making %s from %s packages (%s)\n' "$TAR" "$SUITE" "$(IFS=,; echo "${PKGS[*]}")"
  mmdebstrap --quiet --variant=minbase --include="$(IFS=,; echo "${PKGS[*]}")" "$SUITE" "$CACHE/$HASH.part.tar" >"$WORK/mmdebstrap.log" 2>&1 ||
    { tail -20 "$WORK/mmdebstrap.log"; echo "FAIL: mmdebstrap"; exit 1; }
  mv "$CACHE/$HASH.part.tar" "$TAR"
else
  printf 'cached root %s\n' "$TAR"
fi
mkdir -p "$R"
tar -xf "$TAR" -C "$R"
stage_end

# Fakes: every call is recorded in /fake-bin/calls; nothing reaches a service manager or the power.
mkdir -p "$R/fake-bin"
for f in systemctl deb-systemd-invoke timedatectl shutdown; do
  cat >"$R/fake-bin/$f" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >>/fake-bin/calls
case "${0##*/} $1" in
  "timedatectl show") echo yes ;;
  "systemctl is-active"|"systemctl is-enabled") exit 3 ;;
esac
exit 0
EOF
  chmod 755 "$R/fake-bin/$f"
done
mkdir -p "$R/pkgs"
cp "$DEB" "$OLD" "$R/pkgs/"
printf 'nameserver 192.0.2.53\nsearch example.test\n' >"$R/etc/resolv.conf"
cp "$R/etc/resolv.conf" "$WORK/resolv.conf.orig"

# Runs a shell command in the root, in fresh namespaces. SYSTEMD=1: /run/systemd/system exists, so
# the maintainer scripts take systemd for running (and reach the fakes).
in_root() {
  local cmd=$1
  unshare -mnpf --mount-proc env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin R="$R" SYSTEMD="${SYSTEMD:-0}" CMD="$cmd" bash -c '
    set -e
    mount --make-rprivate /
    mount -t proc proc "$R/proc"
    mount -t tmpfs -o mode=0755 tmpfs "$R/run"
    mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
    mount -t tmpfs -o mode=0755 tmpfs "$R/dev"
    for d in null zero full random urandom; do : >"$R/dev/$d"; mount --bind "/dev/$d" "$R/dev/$d"; done
    ln -s /proc/self/fd "$R/dev/fd"
    [ "$SYSTEMD" = 1 ] && mkdir -p "$R/run/systemd/system"
    ip link set lo up
    exec chroot "$R" /usr/bin/env -i PATH=/fake-bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive /bin/sh -c "$CMD"'
}
calls() { cat "$R/fake-bin/calls" 2>/dev/null || true; }
reset_calls() { : >"$R/fake-bin/calls"; }
has_call() { calls | grep -qx -- "$1"; }
# Every path in the root, for the before/after comparison; what dpkg and apt keep about
# themselves (their databases, logs and caches) and our fakes are left out.
snapshot() {
  (cd "$R" && find . -xdev \( -path ./proc -o -path ./fake-bin -o -path ./pkgs -o -path ./var/lib/dpkg -o \
    -path ./var/log -o -path ./var/cache -o -path ./tmp -o -path ./run -o -path ./dev \) -prune -o -print | sort)
}
# The folders a source installation writes into are ordinary system folders; they exist before.
mkdir -p "$R/etc/systemd/system/multi-user.target.wants" "$R/usr/local/bin" "$R/usr/local/share/applications" "$R/etc/xdg/autostart"
snapshot >"$WORK/pristine"
# The package's own folders (./opt, ./etc/xdg, ...) as dpkg lists them.
dpkg-deb -c "$DEB" | awk '$1 ~ /^d/ { sub(/\/$/, "", $6); print $6 }' | sort -u >"$WORK/package-dirs"
# After a purge nothing may be added to the root. Something may have gone only where dpkg takes
# away an empty folder that the package itself shipped and no other package owns (/opt in a
# minimal root): that is dpkg's rule for every package, not something the scripts did.
same_as_pristine() {
  local after=$1 ok=0 line
  while IFS= read -r line; do
    case $line in
      ">"*) printf '    | left behind: %s\n' "${line#> }"; ok=1 ;;
      "<"*)
        if grep -qxF -- "${line#< }" "$WORK/package-dirs"; then
          printf '    | (dpkg removed the empty folder %s, which the package shipped)\n' "${line#< }"
        else
          printf '    | taken away: %s\n' "${line#< }"; ok=1
        fi ;;
    esac
  done < <(diff "$WORK/pristine" "$after" | grep '^[<>]')
  return $ok
}
cp -a "$R/root" "$WORK/root-home"

# --- a former installation from source ----------------------------------------------------------------
mkdir -p "$R$DIST"
printf '{\n  "ENFORCEMENT_STARTED": true,\n  "weekday": {"DAILY_LIMIT_HOURS": 3}\n}' >"$R$DIST/config.json"
cp "$R$DIST/config.json" "$WORK/rules"
printf '#!/bin/sh\nexit 0\n' >"$R$DIST/hourwarden"
chmod 755 "$R$DIST/hourwarden"
cp "$SRC/packaging/linux/hourwarden.service" "$R/etc/systemd/system/hourwarden.service"
ln -s /etc/systemd/system/hourwarden.service "$R/etc/systemd/system/multi-user.target.wants/hourwarden.service"
ln -s "$DIST/hourwarden" "$R/usr/local/bin/hourwarden"
cp "$SRC/packaging/linux/hourwarden.desktop" "$R/usr/local/share/applications/hourwarden.desktop"
cp "$SRC/packaging/linux/hourwarden-tray.desktop" "$R/etc/xdg/autostart/"

is_stripped() { ! readelf -S "$1" 2>/dev/null | grep -q '\.symtab'; }
link_is() { [ -L "$R$1" ] && [ "$(readlink "$R$1")" = "$2" ]; }
gone() { [ ! -e "$R$1" ] && [ ! -L "$R$1" ]; }

# --- install (no systemd running) -------------------------------------------------------------------
stage_start "install the previous version over a source installation, without systemd"
reset_calls
in_root "dpkg -i /pkgs/$(basename "$OLD")" >"$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "dpkg -i"; }
sed 's/^/    | /' "$WORK/install.out"
check "installed and configured" in_root "dpkg-query -W -f='\${Status} \${Version}' hourwarden | grep -qx 'install ok installed ${VERSION}~prev1'"
check "program in $DIST, stripped" is_stripped "$R$DIST/hourwarden"
check "GUI module stripped" is_stripped "$R$DIST/libhourwarden_gui.so"
check "hourwarden in /usr/bin is a link to it" link_is /usr/bin/hourwarden "$DIST/hourwarden"
check "the command runs in the root" in_root "HOME=/tmp hourwarden status --json | grep -q limit_hours"
check "unit installed" test -f "$R/lib/systemd/system/hourwarden.service"
check "unit enabled for the next boot" link_is /etc/systemd/system/multi-user.target.wants/hourwarden.service /lib/systemd/system/hourwarden.service
check "not started: systemd does not run" bash -c "! grep -q 'start' '$R/fake-bin/calls'"
check "says the service was not started" grep -q "systemd is not running" "$WORK/install.out"
check "the source installation's rules adopted" cmp -s "$R$DIST/config.json" "$WORK/rules"
check "its unit, link and launcher gone" bash -c "[ ! -e '$R/etc/systemd/system/hourwarden.service' ] && [ ! -L '$R/usr/local/bin/hourwarden' ] && [ ! -e '$R/usr/local/share/applications/hourwarden.desktop' ]"
check "autostart entry and launcher" test -f "$R/etc/xdg/autostart/hourwarden-tray.desktop" -a -f "$R/usr/share/applications/hourwarden.desktop"
check "both extension sets shipped, none linked without GNOME Shell" bash -c "[ -f '$R$DIST/gnome-extension/legacy/metadata.json' ] && [ -f '$R$DIST/gnome-extension/module/metadata.json' ] && [ ! -e '$R/usr/share/gnome-shell/extensions/focus@hourwarden.org' ]"
check "nothing left in root's home" diff -r "$WORK/root-home" "$R/root"
stage_end

# --- upgrade (systemd running) ----------------------------------------------------------------------
stage_start "upgrade to $VERSION, systemd running"
reset_calls
SYSTEMD=1 in_root "dpkg -i /pkgs/$(basename "$DEB")" >"$WORK/upgrade.out" 2>&1 || { cat "$WORK/upgrade.out"; fail "upgrade"; }
sed 's/^/    | /' "$WORK/upgrade.out"
check "upgraded" in_root "dpkg-query -W -f='\${Version}' hourwarden | grep -qx '$VERSION'"
check "the rules kept byte for byte" cmp -s "$R$DIST/config.json" "$WORK/rules"
check "the service restarted" has_call "deb-systemd-invoke restart hourwarden.service"
check "still enabled" link_is /etc/systemd/system/multi-user.target.wants/hourwarden.service /lib/systemd/system/hourwarden.service
stage_end

# --- a service killed while it redirected DNS ------------------------------------------------------
stage_start "a killed service leaves a redirect"
printf '{\n  "ENFORCEMENT_STARTED": false,\n  "DNS_BLOCKLIST": ["blocked.example"]\n}' >"$R$DIST/config.json"
in_root '
  HOURWARDEN_DNS_UPSTREAMS=127.0.0.1:5399 HOURWARDEN_NTP_SERVERS=127.0.0.1:1 HOME=/tmp \
    /opt/hourwarden/dist/hourwarden service >/tmp/service.log 2>&1 &
  pid=$!
  i=0
  while [ $i -lt 100 ] && ! grep -q "^nameserver 127.0.0.1" /etc/resolv.conf; do sleep 0.1; i=$((i + 1)); done
  kill -KILL $pid
  wait $pid 2>/dev/null || true
  grep -q "^nameserver 127.0.0.1" /etc/resolv.conf || { cat /tmp/service.log; exit 1; }' || fail "the service did not redirect DNS"
check "resolv.conf points at the proxy" grep -q "^nameserver 127.0.0.1" "$R/etc/resolv.conf"
check "the redirect is on record" test -f "$R$DIST/dns_state.json"
stage_end

# --- remove -----------------------------------------------------------------------------------------
stage_start "remove"
reset_calls
SYSTEMD=1 in_root "dpkg -r hourwarden" >"$WORK/remove.out" 2>&1 || { cat "$WORK/remove.out"; fail "dpkg -r"; }
sed 's/^/    | /' "$WORK/remove.out"
check "the service stopped" has_call "deb-systemd-invoke stop hourwarden.service"
check "the resolvers put back" cmp -s "$R/etc/resolv.conf" "$WORK/resolv.conf.orig"
check "the record gone" gone "$DIST/dns_state.json"
check "program, link and unit gone" bash -c "[ ! -e '$R$DIST/hourwarden' ] && [ ! -L '$R/usr/bin/hourwarden' ] && [ ! -e '$R/lib/systemd/system/hourwarden.service' ]"
check "the rules stay until purge" test -f "$R$DIST/config.json"
check "nothing left in root's home" diff -r "$WORK/root-home" "$R/root"
stage_end

# --- purge ------------------------------------------------------------------------------------------
stage_start "purge"
SYSTEMD=1 in_root "dpkg --purge hourwarden" >"$WORK/purge.out" 2>&1 || { cat "$WORK/purge.out"; fail "dpkg --purge"; }
snapshot >"$WORK/after"
check "purge leaves the root as it was before the first install" same_as_pristine "$WORK/after"
stage_end

# --- a fresh install writes the not-started configuration -----------------------------------------
stage_start "fresh install into the purged root, then purge again"
in_root "dpkg -i /pkgs/$(basename "$DEB")" >"$WORK/fresh.out" 2>&1 || { cat "$WORK/fresh.out"; fail "fresh dpkg -i"; }
check "config.json says not started" bash -c "[ \"\$(cat '$R$DIST/config.json')\" = \"\$(printf '{\n  \"ENFORCEMENT_STARTED\": false\n}')\" ]"
check "says nothing is enforced until the setup" grep -q "nothing is enforced until the first setup" "$WORK/fresh.out"
in_root "dpkg --purge hourwarden" >"$WORK/purge2.out" 2>&1 || { cat "$WORK/purge2.out"; fail "second purge"; }
snapshot >"$WORK/after2"
check "purge after a fresh install leaves nothing either" same_as_pristine "$WORK/after2"
stage_end

printf '\n%s\n' "$([ $FAILS -eq 0 ] && echo "deb_test: all checks passed" || echo "deb_test: $FAILS check(s) failed")"
[ $FAILS -eq 0 ]
