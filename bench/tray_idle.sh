#!/usr/bin/env bash
# The tray at rest: resident memory and CPU of `hourwarden gui` over a span in the tray (the
# 5-second tick running), and the time from launch to the main window shown, with the service
# answering. The installed build runs from a temporary install with fake-bin as its whole PATH,
# on a private Xvfb with a real tray host (trayer); a real control server on a free loopback port
# plays the service. For comparison, the same figures of trayer itself (a minimal tray program)
# are printed from the same run.
#   bench/tray_idle.sh [SECONDS]          (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."

SPAN=${1:-120}
BUILD=${HW_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target hourwarden hourwarden_gui hw_gui_screenshots >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

inst="$work/opt/hourwarden"
cmake --install "$BUILD" --prefix "$inst" >/dev/null
mkdir -p "$work/home" "$work/data" "$work/fake-bin"
for t in sh cat env id; do ln -s "$(command -v $t)" "$work/fake-bin/$t"; done
# The sampler's probes, so that every tick asks X for the focused window and the idle time.
for t in xprop xprintidle; do
  if command -v "$t" >/dev/null; then ln -s "$(command -v "$t")" "$work/fake-bin/$t"; fi
done
printf '#!/bin/sh\necho "System clock synchronized: yes"\n' >"$work/fake-bin/timedatectl"
chmod +x "$work/fake-bin/timedatectl"

# The display and the tray host.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
trayer --edge top --align right --widthtype pixel --width 160 --height 32 &
trayer_pid=$!
pids+=($trayer_pid)
# A window manager gives the tray's window the focus, so the sampler records it every tick.
if command -v openbox >/dev/null; then
  openbox --sm-disable &
  pids+=($!)
fi
sleep 1

# The service's control channel, answering with a password set and enforcement started.
"$BUILD/tests/gui/hw_gui_screenshots" --serve "$inst" "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

run_env=(env -i HOME="$work/home" XDG_DATA_HOME="$work/data" PATH="$work/fake-bin" DISPLAY="$DISPLAY"
  LANG=en_US.UTF-8 HOURWARDEN_CONTROL_PORT="$port")

t0=$(date +%s%N)
"${run_env[@]}" "$inst/hourwarden" gui >"$work/tray.log" 2>&1 &
tray=$!
pids+=($tray)
xdotool search --sync --onlyvisible --name '^Hourwarden$' >/dev/null
t1=$(date +%s%N)
launch_ms=$(( (t1 - t0) / 1000000 ))
# The same for a minimal X client (xmessage) on the same display, as a yardstick for the machine's load.
p0=$(date +%s%N)
xmessage -name hw-bench-peer -title hw-bench-peer "peer" &
peer=$!
pids+=($peer)
xdotool search --sync --onlyvisible --name '^hw-bench-peer$' >/dev/null
p1=$(date +%s%N)
peer_ms=$(( (p1 - p0) / 1000000 ))
kill "$peer"
# The window stays open and focused: the tick then also repaints the Status tab and the sampler
# records the window, so the figures are an upper bound of the tray at rest.
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The time of its waited-for children: the sampler's xprop and xprintidle.
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
a0=$(ticks "$tray"); c0=$(child_ticks "$tray"); b0=$(ticks "$trayer_pid"); s0=$(date +%s%N)
sleep "$SPAN"
a1=$(ticks "$tray"); c1=$(child_ticks "$tray"); b1=$(ticks "$trayer_pid"); s1=$(date +%s%N)
wall=$(awk -v a="$s0" -v b="$s1" 'BEGIN{print (b-a)/1e9}')
cpu() { awk -v d="$1" -v hz="$hz" -v w="$wall" 'BEGIN{printf "%.3f", 100*d/hz/w}'; }
rss() { awk '/^VmRSS/{printf "%.1f", $2/1024}' "/proc/$1/status"; }

tray_cpu=$(cpu $((a1 - a0))); child_cpu=$(cpu $((c1 - c0))); host_cpu=$(cpu $((b1 - b0)))
tray_rss=$(rss "$tray"); host_rss=$(rss "$trayer_pid")
launch_ratio=$(awk -v a="$launch_ms" -v b="$peer_ms" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }')
echo "launch to window shown: ${launch_ms} ms (target < 700); xmessage (peer): ${peer_ms} ms; ratio ${launch_ratio}"
echo "over ${wall} s in the tray:"
echo "  hourwarden gui: RSS ${tray_rss} MB (target < 60), CPU ${tray_cpu} % of a core (target < 0.3)"
echo "  its sampler's children (xprop, xprintidle): CPU ${child_cpu} % of a core"
echo "  trayer (peer):  RSS ${host_rss} MB, CPU ${host_cpu} % of a core"
awk -v a="$tray_rss" -v b="$host_rss" 'BEGIN{ if (b > 0) printf "  RSS ratio tray/trayer: %.1f\n", a/b }'
