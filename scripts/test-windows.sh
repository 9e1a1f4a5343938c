#!/usr/bin/env bash
# The Windows build of the Qt-free core: its dependencies (scripts/build-windows-deps.sh, cached),
# hourwarden.exe, the test programs and the installer, cross-built with MinGW-w64; then the tests
# run with Wine, the whole ctest run inside a network namespace of its own (Wine opens sockets in
# wineserver, which the run starts there: the tests' servers never listen on this machine's
# network). Fails when anything fails.
#   scripts/test-windows.sh            everything
#   scripts/test-windows.sh --telling  the build, the installer and the tests that say most about
#                                      Windows (the runner, the writer, the service under Wine,
#                                      DNS on real sockets, control, the installer under Wine)
# HW_JOBS: parallel jobs (default: the number of cores). HW_WINDOWS_BUILD_DIR: default build-windows.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=all
[ "${1:-}" = --telling ] && MODE=telling
JOBS=${HW_JOBS:-$(nproc)}
BUILD=${HW_WINDOWS_BUILD_DIR:-build-windows}

missing=()
for tool in x86_64-w64-mingw32-g++-posix makensis unshare ip; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || missing+=(wine64)
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-windows.sh: missing ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  echo "test-windows.sh: skipped" >&2
  exit 0
fi

t0=$(date +%s)
DEPS=$(HW_JOBS=$JOBS bash scripts/build-windows-deps.sh)
t1=$(date +%s)

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake --preset windows -B "$BUILD" -DHW_WINDOWS_DEPS="$DEPS" -DHW_WINSW="${HW_WINSW:-}" "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j"$JOBS"
t2=$(date +%s)

# The build includes the installer (tests/windows/CMakeLists.txt), with the tests' stand-in in the
# wrapper's place unless HW_WINSW names the real WinSW program.
t3=$(date +%s)

FILTER=()
if [ "$MODE" = telling ]; then
  FILTER=(-R '^(SigningVectors\.|Pbkdf2Sha256\.|HmacSha256\.|Sha256\.|RandomBytes\.|WindowsRunner\.|AtomicFile\.|WindowsService\.|WindowsInstaller\.|ProxySockets\.|ControlServerTest\.|ClientTest\.)')
fi
# The namespace has its own loopback only; the one wineserver and every test run inside it. The
# server is started before the tests and stopped after them in three steps: tests discovered at
# test time carry no fixture, so one ctest run could stop the server while a test still uses it.
run_in_namespace() {
  ip link set lo up
  ctest --test-dir "$BUILD" --output-on-failure -R '^hw_wine_start$' || return 1
  rc=0
  ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" --timeout 600 -E '^hw_wine_(start|stop)$' -FA hw_wine \
    "${FILTER[@]}" || rc=$?
  ctest --test-dir "$BUILD" --output-on-failure -R '^hw_wine_stop$' || true
  return $rc
}
export BUILD JOBS
FILTER_TEXT=$(printf '%q ' "${FILTER[@]}")
status=0
unshare -n -- bash -c "$(declare -f run_in_namespace); FILTER=($FILTER_TEXT); run_in_namespace" || status=$?
t4=$(date +%s)
echo "Windows part: dependencies $((t1 - t0)) s, build and installer $((t2 - t1)) s, tests $((t4 - t3)) s"
exit $status
