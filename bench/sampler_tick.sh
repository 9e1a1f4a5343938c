#!/usr/bin/env bash
# The sampler on X11 and on the D-Bus path, then the tray at rest on each X11 path.
#  1. One sampler tick, probes included: median and p99 over 1,000 ticks on the probe's own X
#     connection and on the commands (xprop, xprintidle), beside a bare xprop run, the programs
#     each path starts, and the D-Bus path beside a bare bus round trip; the store's write.
#  2. `hourwarden gui` at rest, installed, for SECONDS on each path in turn: its CPU (all its
#     threads, from /proc/PID/task/*/schedstat) and that of the programs it waited for, and the
#     xprop/xprintidle runs counted by fake-bin wrappers. The command path is the same tray with
#     bench/xcb_refuse_shim.cpp preloaded, which refuses the sampler's own X connection only.
# Runs on a private Xvfb with a real window manager (openbox), which sets the active window, and
# a tray host (trayer); a control server on a free loopback port plays the service.
#   bench/sampler_tick.sh [SECONDS]         (default 60 per tray path)
set -euo pipefail
cd "$(dirname "$0")/.."

SPAN=${1:-60}
BUILD=${HW_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DHW_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target hw_sampler_bench_tick hw_bench_xcb_refuse hourwarden hourwarden_gui \
  hw_gui_screenshots >/dev/null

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

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME="$work" "$BUILD/bench/hw_sampler_bench_tick"

# --- The tray at rest ------------------------------------------------------------------------
inst="$work/opt/hourwarden"
cmake --install "$BUILD" --prefix "$inst" >/dev/null
shim=$(find "$BUILD/bench" -name 'libhw_bench_xcb_refuse.so' | head -n1)
trayer --edge top --align right --widthtype pixel --width 160 --height 32 2>/dev/null &
pids+=($!)
"$BUILD/tests/gui/hw_gui_screenshots" --serve "$inst" "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
hz=$(getconf CLK_TCK)

# On-CPU nanoseconds of every thread of a process.
own_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
# CPU ticks of the children it waited for.
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }

# tray_at_rest NAME [LD_PRELOAD]: prints "own_pct child_pct runs" for one tray.
tray_at_rest() {
  local name=$1 preload=${2:-} home="$work/home-$1" bin="$work/fake-bin-$1"
  mkdir -p "$home" "$bin"
  for t in sh cat env id; do ln -sf "$(command -v $t)" "$bin/$t"; done
  printf '#!/bin/sh\necho "System clock synchronized: yes"\n' >"$bin/timedatectl"
  # Counting wrappers: each run of xprop or xprintidle leaves a line.
  for t in xprop xprintidle; do
    printf '#!/bin/sh\necho x >>"%s"\nexec %s "$@"\n' "$work/runs-$name" "$(command -v $t)" >"$bin/$t"
  done
  chmod +x "$bin"/*
  : >"$work/runs-$name"
  local run_env=(env -i HOME="$home" XDG_DATA_HOME="$home/data" PATH="$bin" DISPLAY="$DISPLAY"
    LANG=en_US.UTF-8 HOURWARDEN_CONTROL_PORT="$port")
  [ -n "$preload" ] && run_env+=(LD_PRELOAD="$preload")
  "${run_env[@]}" "$inst/hourwarden" gui >"$work/tray-$name.log" 2>&1 &
  local tray=$!
  pids+=($tray)
  timeout 60 xdotool search --sync --onlyvisible --name '^Hourwarden$' >/dev/null || { echo "no tray window ($name)" >&2; cat "$work/tray-$name.log" >&2; }
  sleep 2
  local a0 c0 r0 s0 a1 c1 r1 s1
  a0=$(own_ns "$tray"); c0=$(child_ticks "$tray"); r0=$(wc -l <"$work/runs-$name"); s0=$(date +%s%N)
  sleep "$SPAN"
  a1=$(own_ns "$tray"); c1=$(child_ticks "$tray"); r1=$(wc -l <"$work/runs-$name"); s1=$(date +%s%N)
  kill "$tray"; wait "$tray" 2>/dev/null || true
  awk -v a=$((a1 - a0)) -v c=$((c1 - c0)) -v hz="$hz" -v w=$((s1 - s0)) -v r=$((r1 - r0)) \
    'BEGIN { printf "%.4f %.4f %d\n", 100 * a / w, 100 * (c / hz) * 1e9 / w, r }'
}

echo "The tray at rest, ${SPAN} s on each path (its 5-second tick recording its own focused window)"
# A nudge of the pointer now and then (XTest input), so that the X server's idle time stays under
# the sampler's 60 s and every tick asks for the foreground, as while someone works.
( while sleep 20; do xdotool mousemove_relative -- 1 0; xdotool mousemove_relative -- -1 0; done ) &
pids+=($!)
read -r x_own x_child x_runs < <(tray_at_rest xcb)
read -r c_own c_child c_runs < <(tray_at_rest commands "$(realpath "$shim")")
x_total=$(awk -v a="$x_own" -v b="$x_child" 'BEGIN{printf "%.4f", a + b}')
c_total=$(awk -v a="$c_own" -v b="$c_child" 'BEGIN{printf "%.4f", a + b}')
printf '  %-16s tray %.4f %% of a core + its programs %.4f %% = %.4f %%; xprop/xprintidle runs: %d\n' \
  "X connection:" "$x_own" "$x_child" "$x_total" "$x_runs"
printf '  %-16s tray %.4f %% of a core + its programs %.4f %% = %.4f %%; xprop/xprintidle runs: %d\n' \
  "commands:" "$c_own" "$c_child" "$c_total" "$c_runs"
awk -v a="$x_total" -v b="$c_total" 'BEGIN { if (b > 0) printf "  ratio X connection / commands: %.2f (target <= 0.3)\n", a / b }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
