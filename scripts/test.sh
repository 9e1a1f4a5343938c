#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=${HW_BUILD_DIR:-build}
# A compiler cache, where the machine has one, makes a rebuild of an unchanged tree quick.
LAUNCHER=()
# Paths are hashed relative to the tree, so a fresh clone elsewhere hits what another clone compiled.
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHW_BUILD_TESTS=ON "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

# The macOS native files and the tray's Qt-free Windows files, checked by real compilers (syntax
# only); the rest of the Windows core is built for real below.
HW_BUILD_DIR="$BUILD" HW_CHECK_JOBS="$(nproc)" HW_CHECK_MINGW=gui bash scripts/check-platforms.sh

# The Windows core: built with MinGW-w64 (dependencies cached between runs), the installer built,
# and the tests that say most about Windows run with Wine in a private network namespace
# (scripts/test-windows.sh without --telling runs them all). HW_SKIP_WINDOWS=1 leaves it out.
if [ "${HW_SKIP_WINDOWS:-0}" != 1 ]; then
  HW_JOBS="$(nproc)" bash scripts/test-windows.sh --telling
fi

# The threaded cores under ThreadSanitizer: the foundation (shared catalog, constants, paths), the
# enforcement loop, the DNS proxy and the service's wiring, then the whole service end to end.
# Only those test targets are built in this tree.
if [ "${HW_SKIP_TSAN:-0}" != 1 ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$(nproc)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --preset tsan -j"$(nproc)"
  # The assembled service under ThreadSanitizer: the end-to-end test (of the main build) installs
  # and runs the sanitized binary.
  HW_TEST_INSTALL_FROM="$PWD/build-tsan" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$BUILD" --output-on-failure -R '^ServiceE2E\.'
fi

# Each fuzz target for a few seconds; the checked-in corpora also replay in the unit tests.
if [ -x fuzz/run-brief.sh ] && command -v clang++ >/dev/null; then
  fuzz/run-brief.sh
fi

# The Debian package: built once, checked with lintian, installed, upgraded, removed and purged in a
# throwaway Debian root (never on this machine). HW_SKIP_PACKAGE=1 leaves it out.
if [ "${HW_SKIP_PACKAGE:-0}" != 1 ]; then
  rc=0
  bash tests/packaging/deb_test.sh || rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 77 ]   # 77: skipped (not root, or a packaging tool missing)
fi

# Last, so that its summary closes the run.
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 600
