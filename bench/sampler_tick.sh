#!/usr/bin/env bash
# One sampler tick, probes included, on X11 and on the D-Bus path: median and p99 over 1,000
# ticks, beside a bare xprop run and a bare bus round trip measured in the same run. Runs on a
# private Xvfb with a real window manager (openbox), which sets the active window the X11 probe
# reads; the program starts its own private dbus-daemon for the D-Bus path.
#   bench/sampler_tick.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${HW_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DHW_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target hw_sampler_bench_tick >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
HOME="$work" openbox --sm-disable 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q '#' && break; sleep 0.1; done

env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME="$work" "$BUILD/bench/hw_sampler_bench_tick"
