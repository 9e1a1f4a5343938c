#!/usr/bin/env bash
# Builds the DNS fuzz targets with clang and runs each one for a few seconds, starting from the
# checked-in corpus (copied, so the run never changes the repository).
#   fuzz/run-brief.sh [seconds per target, default 5]
# HW_FUZZ_BUILD_DIR chooses the build directory (default: build-fuzz in the source tree).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HW_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${1:-5}"
JOBS="${HW_JOBS:-2}"

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found, skipped"; exit 0; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHW_BUILD_FUZZ=ON -DHW_BUILD_GUI=OFF -DHW_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"$JOBS" fuzz_wire fuzz_respond fuzz_patterns fuzz_control

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for target in wire respond patterns control; do
  mkdir -p "$work/$target"
  cp -r "$ROOT/fuzz/corpus/$target/." "$work/$target/" 2>/dev/null || true
  echo "fuzz: $target for ${SECONDS_EACH}s"
  # The control line may be as long as the server reads (256 KiB and more), which is what it takes
  # to nest a request tens of thousands of levels deep; the DNS inputs are small.
  max_len=4096
  [ "$target" = control ] && max_len=262144
  if ! "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=5 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz: $target FAILED"
    tail -40 "$work/$target.log"
    mkdir -p "$BUILD/fuzz-artifacts"
    cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$BUILD/fuzz-artifacts/" 2>/dev/null || true
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$work/$target.log" | sed "s/^/fuzz: $target /"
  fi
done
exit $status
