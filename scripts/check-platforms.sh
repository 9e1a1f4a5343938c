#!/usr/bin/env bash
# Compiles, syntax only, what this Linux machine cannot build for real:
#  - every source of the Qt-free core as a Windows build compiles it (MinGW-w64, POSIX thread
#    model: Debian's default win32 flavour has no std::thread, std::mutex or call_once), against
#    a small staged folder of the dependencies' headers, never the whole of /usr/include;
#  - the macOS native files with clang's macOS target, against stubs of the Darwin declarations
#    they use (tests/platform-stubs/darwin) and this machine's C++ library (there is no SDK here).
# Files are picked by rule, so new folders and files are checked without editing this script.
# HW_CHECK_MINGW=gui checks only the GUI module's Qt-free Windows files: scripts/test.sh builds the
# rest of the Windows core for real (scripts/test-windows.sh). HW_CHECK_MINGW=0 leaves Windows out.
# Files listed in scripts/platform-check-pending.txt (with the reason) are reported but do not
# fail the check; a listed file that compiles is reported so that its line can go.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${HW_BUILD_DIR:-build}
JOBS=${HW_CHECK_JOBS:-2}
MINGW=${HW_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
CLANG=${HW_CLANG_CXX:-clang++}
OUT="$BUILD/platform-check"
PENDING_FILE=scripts/platform-check-pending.txt
rm -rf "$OUT"
mkdir -p "$OUT"

# The sources of a Windows build: the core without the GUI module (src/gui, src/sampler), without
# the cloud server (src/cloud_server: a program for Linux hosts) and without the native files of
# the other platforms.
windows_sources() {
  {
    find src -name '*.cpp' -not -path 'src/gui/*' -not -path 'src/sampler/*' -not -path 'src/cloud_server/*' \
      -not -name '*_native_posix.cpp' -not -name '*_native_linux.cpp' -not -name '*_native_macos.cpp'
    # The GUI module's Windows halves that hold no Qt (Debian has no MinGW build of Qt).
    find src/gui src/sampler -name '*_native_windows.cpp' -exec grep -L '#include <Q' {} + 2>/dev/null || true
  } | sort
}
macos_sources() { find src -name '*_native_macos.cpp' -not -path 'src/gui/*' -not -path 'src/sampler/*' | sort; }

stage_mingw_includes() {
  local inc=$1 multiarch
  multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
  rm -rf "$inc"
  mkdir -p "$inc/openssl"
  for d in fmt nlohmann CLI asio; do ln -s "/usr/include/$d" "$inc/$d"; done
  for f in asio.hpp pcre2.h pcre2posix.h sqlite3.h sqlite3ext.h; do
    [ -e "/usr/include/$f" ] && ln -s "/usr/include/$f" "$inc/$f"
  done
  # OpenSSL keeps its configuration headers in the multiarch folder, curl all of its headers.
  for f in /usr/include/openssl/*.h "/usr/include/$multiarch/openssl/"*.h; do ln -sf "$f" "$inc/openssl/"; done
  [ -d "/usr/include/$multiarch/curl" ] && ln -s "/usr/include/$multiarch/curl" "$inc/curl"
  return 0
}

# check <label> <file> <compiler and flags...>: one file, its messages kept in $OUT.
check() {
  local label=$1 file=$2
  shift 2
  local log="$OUT/$label/${file//\//_}.log"
  if "$@" "$file" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "$file" >>"$OUT/$label.failed"
  fi
}
export -f check
export OUT

is_pending() { [ -f "$PENDING_FILE" ] && grep -qE "^$1([[:space:]]|$)" "$PENDING_FILE"; }

status=0
# report <label>: prints each failure with its first errors; pending ones do not fail the run.
report() {
  local label=$1 f
  local failed="$OUT/$label.failed"
  touch "$failed"
  while IFS= read -r f; do
    local log="$OUT/$label/${f//\//_}.log"
    if is_pending "$f"; then
      echo "  pending ($label): $f"
    else
      echo "  FAILED ($label): $f"
      { grep -m5 -E 'error' "$log" || head -n3 "$log"; } | sed 's/^/      /'
      status=1
    fi
  done < <(sort "$failed")
  if [ -f "$PENDING_FILE" ]; then
    while IFS= read -r f; do
      [ -n "$f" ] || continue
      grep -qx "$f" "$failed" || ! grep -qx "$f" "$OUT/$label.checked" || echo "  now compiles ($label), remove from $PENDING_FILE: $f"
    done < <(grep -vE '^\s*(#|$)' "$PENDING_FILE" | awk '{print $1}')
  fi
}

# The macOS check takes the dependencies' headers from the staged folder too.
inc="$BUILD/mingw-include"
stage_mingw_includes "$inc"
if [ "${HW_CHECK_MINGW:-all}" = 0 ]; then
  echo "MinGW syntax check left out (HW_CHECK_MINGW=0)"
elif command -v "$MINGW" >/dev/null; then
  mkdir -p "$OUT/mingw"
  if [ "${HW_CHECK_MINGW:-all}" = gui ]; then
    windows_sources | grep -E '^src/(gui|sampler)/' >"$OUT/mingw.checked" || true
  else
    windows_sources >"$OUT/mingw.checked"
  fi
  echo "MinGW syntax check: $(wc -l <"$OUT/mingw.checked") files"
  xargs -a "$OUT/mingw.checked" -P"$JOBS" -I{} bash -c 'check mingw "$1" "${@:2}"' _ {} \
    "$MINGW" -std=c++20 -fsyntax-only -Isrc -isystem "$inc"
  report mingw
else
  echo "MinGW syntax check skipped: $MINGW not installed (apt-get install mingw-w64)"
fi

if command -v "$CLANG" >/dev/null; then
  cxxinc=$(ls -d /usr/include/c++/* | sort -V | tail -1)
  multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
  mkdir -p "$OUT/macos"
  macos_sources >"$OUT/macos.checked"
  echo "macOS syntax check: $(wc -l <"$OUT/macos.checked") files"
  # Apple targets predefine __nonnull and friends as nullability keywords, which clash with the
  # C library's macros of the same names; _GNU_SOURCE is what the C++ library expects of it.
  xargs -a "$OUT/macos.checked" -P"$JOBS" -I{} bash -c 'check macos "$1" "${@:2}"' _ {} \
    "$CLANG" -std=c++20 -fsyntax-only -target x86_64-apple-macos11 -nostdinc++ \
    -isystem "$cxxinc" -isystem "/usr/include/$multiarch/c++/${cxxinc##*/}" -isystem "/usr/include/$multiarch" \
    -U__nonnull -U__nullable -U__null_unspecified -D_GNU_SOURCE \
    -isystem tests/platform-stubs/darwin -isystem "$BUILD/mingw-include" -Isrc
  report macos
else
  echo "macOS syntax check skipped: $CLANG not installed"
fi

exit $status
