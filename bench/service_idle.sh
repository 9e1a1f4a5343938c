#!/usr/bin/env bash
# The idle service beside timekprd: resident memory and CPU over a quiet minute, and the time from
# start to serving. See bench/README.md ("Idle service against timekprd").
#   bench/service_idle.sh [seconds]        (default 60)
# Needs a build with `hourwarden` (HW_BENCH_BUILD_DIR, default build), root (for the private mount
# namespace that hides /etc/hosts and /etc/resolv.conf from the service), dig, python3 with
# dbus and gi (timekpr-next's own dependencies), dbus-daemon, and timekpr-next for the peer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_IDLE=${1:-60}
BUILD=${HW_BENCH_BUILD_DIR:-$ROOT/build}
ENTRIES=400
PY=/usr/bin/python3   # the system's, which has timekpr's dbus and gi modules

[ "$(id -u)" -eq 0 ] || { echo "service_idle.sh: run as root" >&2; exit 1; }
[ -x "$BUILD/hourwarden" ] || { echo "service_idle.sh: no $BUILD/hourwarden; build it first" >&2; exit 1; }

T=$(mktemp -d /tmp/hw-idle.XXXXXX)
PIDS=()
cleanup() {
  # Ours first, with SIGTERM, so that its exit hooks run; then every helper, each by its PID.
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }

# CPU time of every thread of a process, in nanoseconds (schedstat: exact, not 10 ms ticks).
cpu_ns() {
  local sum=0 f v
  for f in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$f" 2>/dev/null || continue
    sum=$((sum + v))
  done
  echo "$sum"
}
# Per thread: "name run_ns" lines (the thread names the service gives: the sync, DNS, control).
thread_cpu() {
  local f v name
  for f in /proc/"$1"/task/*; do
    read -r v _ <"$f/schedstat" 2>/dev/null || continue
    name=$(tr ' ' _ <"$f/comm" 2>/dev/null || echo "?")
    echo "$name/${f##*/} $v"
  done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status; }
# Proportional (PSS: shared pages divided among the processes that map them) and unique (USS: the
# private pages, clean and dirty) memory, from the kernel's summary of the process's mappings.
pss_kb() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup; }
uss_kb() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' /proc/"$1"/smaps_rollup; }

# ---------------------------------------------------------------- our service, installed
PREFIX="$T/opt/hourwarden/dist"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
mkdir -p "$T/home" "$T/bin" "$T/calls"

# fake-bin is the service's whole search path: harmless tools, recording fakes of the machine's
# commands (timedatectl confirms the clock; no resolved, so the resolver file is rewritten), and
# tripwires for anything that powers the machine off.
for t in sh bash cat env id printf echo true false sleep mkdir rm cp mv ls grep sed head tail tr cut wc sort; do
  p=$(command -v "$t" || true)
  [ -n "$p" ] && ln -s "$p" "$T/bin/$t"
done
fake() {
  printf '#!/bin/sh\necho "%s $*" >> %s/calls/log\n%s\n' "$1" "$T" "$2" >"$T/bin/$1"
  chmod +x "$T/bin/$1"
}
fake timedatectl 'echo yes'
fake resolvectl 'exit 1'
for c in systemctl shutdown loginctl sudo chown chmod ip xprop xprintidle gnome-extensions; do fake "$c" 'exit 0'; done
for c in reboot poweroff halt init telinit rtcwake systemd-run busctl dbus-send gdbus iptables nft; do
  fake "$c" "echo TRIPWIRE $c >> $T/calls/log; exit 99"
done

printf 'nameserver 192.0.2.53\n' >"$T/resolv.conf"
cp /etc/hosts "$T/hosts"

# 400 entries of the shapes people write: domains, wildcards and a few expressions.
{
  for i in $(seq 1 $((ENTRIES - 5))); do
    if [ $((i % 4)) = 0 ]; then echo "*.site$i.example"; else echo "site$i.example"; fi
  done
  for i in 1 2 3 4 5; do echo "re:^ads[0-9]*\\.tracker$i\\.example$"; done
} >"$T/blocklist"
# Enforcing, with rules that stay quiet during the run: a whole day's budget, no hourly break, and
# a one-minute block window twelve hours away.
block_start=$(date -d '+12 hours' +%H:%M)
block_end=$(date -d '+12 hours 1 minute' +%H:%M)
"$PY" - "$T/blocklist" "$block_start" "$block_end" >"$PREFIX/config.json" <<'EOF'
import json, sys
entries = [l.strip() for l in open(sys.argv[1]) if l.strip()]
profile = {"DAILY_LIMIT_HOURS": 24, "POMODORO_START": None, "BLOCK_START": sys.argv[2], "BLOCK_END": sys.argv[3]}
print(json.dumps({"ENFORCEMENT_STARTED": True, "mode": "normal", "DNS_BLOCKLIST": sorted(set(entries)),
                  "DNS_STATS": False, "weekday": profile, "weekend": profile}, indent=2))
EOF

# Linked to a fake cloud: the device record the pairing would have written.
"$PY" -u "$ROOT/bench/fake_cloud_sync.py" >"$T/cloud.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^PORT' "$T/cloud.out" && break; sleep 0.05; done
CLOUD_PORT=$(awk '/^PORT/ {print $2}' "$T/cloud.out")
(umask 077 && printf '{"token": "bench-token", "base_url": "http://127.0.0.1:%s", "device_id": 1, "name": "bench", "accept_remote_unlock": true, "reporter_token": "%s"}' \
  "$CLOUD_PORT" "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$PREFIX/device.json")

DNS_PORT=$(free_port)
CONTROL_PORT=$(free_port)
BLOCKED=site1.example

# A private mount namespace in which /etc/hosts and /etc/resolv.conf are the benchmark's copies;
# exec keeps the PID, so $! is the service itself.
t0=$(now_ms)
unshare -m --propagation private sh -c '
  mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 97
  exec env -i PATH="$1/bin" HOME="$1/home" LANG=C.UTF-8 \
    HOURWARDEN_RESOLV_CONF="$1/resolv.conf" HOURWARDEN_HOSTS_FILE="$1/hosts" HOURWARDEN_DNS_PROXY_PORT="$2" HOURWARDEN_CONTROL_PORT="$3" \
    HOURWARDEN_DNS_UPSTREAMS=127.0.0.1:9 HOURWARDEN_CLOUD_BASE_URL="http://127.0.0.1:$4" \
    "$1/opt/hourwarden/dist/hourwarden" service' _ "$T" "$DNS_PORT" "$CONTROL_PORT" "$CLOUD_PORT" >"$T/service.out" 2>&1 &
SVC=$!
PIDS=("$SVC" "${PIDS[@]}")
ours_ready=""
for _ in $(seq 3000); do
  if dig @127.0.0.1 -p "$DNS_PORT" "$BLOCKED" A +tries=1 +time=1 2>/dev/null | grep -q 'status: NXDOMAIN'; then
    ours_ready=$(($(now_ms) - t0))
    break
  fi
  kill -0 "$SVC" 2>/dev/null || break
  sleep 0.01
done
if [ -z "$ours_ready" ]; then
  echo "service_idle.sh: the service did not answer DNS; its output:" >&2
  tail -20 "$T/service.out" >&2
  exit 1
fi

# ---------------------------------------------------------------- timekprd on a private system bus
have_peer=0
if [ -x /usr/bin/timekprd ]; then
  have_peer=1
  cat >"$T/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$T/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/>
    <allow send_type="method_call"/> <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/> <allow receive_type="method_return"/>
    <allow receive_type="signal"/> <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/system_bus_socket"
  dbus-daemon --config-file="$T/bus.conf" --nofork >"$T/bus.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -S "$T/system_bus_socket" ] && break; sleep 0.05; done
  "$PY" -u "$ROOT/bench/fake_logind.py" >"$T/logind.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q READY "$T/logind.out" && break; sleep 0.05; done
  t1=$(now_ms)
  (cd /usr/lib/python3/dist-packages/timekpr/ 2>/dev/null || cd /; exec /usr/bin/timekprd) >"$T/timekprd.out" 2>&1 &
  TK=$!
  PIDS+=("$TK")
  peer_ready=""
  for _ in $(seq 3000); do
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:com.timekpr.server 2>/dev/null | grep -q 'boolean true'; then
      peer_ready=$(($(now_ms) - t1))
      break
    fi
    kill -0 "$TK" 2>/dev/null || break
    sleep 0.01
  done
  [ -n "$peer_ready" ] || { echo "timekprd did not come up; comparing with the figures of record" >&2; have_peer=0; }
fi

# ---------------------------------------------------------------- the quiet minute, both at once
sleep 5   # let both finish starting (our clock check, control port, first sync)
c0=$(cpu_ns "$SVC")
thread_cpu "$SVC" >"$T/threads0"
[ $have_peer = 1 ] && p0=$(cpu_ns "$TK")
ours_rss_sum=0 ours_rss_max=0 peer_rss_sum=0 peer_rss_max=0 n=0
start=$(now_ms)
while [ $(($(now_ms) - start)) -lt $((SECONDS_IDLE * 1000)) ]; do
  r=$(rss_kb "$SVC")
  ours_rss_sum=$((ours_rss_sum + r)); [ "$r" -gt "$ours_rss_max" ] && ours_rss_max=$r
  if [ $have_peer = 1 ]; then
    r=$(rss_kb "$TK")
    peer_rss_sum=$((peer_rss_sum + r)); [ "$r" -gt "$peer_rss_max" ] && peer_rss_max=$r
  fi
  n=$((n + 1))
  sleep 1
done
wall_ms=$(($(now_ms) - start))
ours_pss=$(pss_kb "$SVC") ours_uss=$(uss_kb "$SVC")
[ $have_peer = 1 ] && { peer_pss=$(pss_kb "$TK"); peer_uss=$(uss_kb "$TK"); }
c1=$(cpu_ns "$SVC")
thread_cpu "$SVC" >"$T/threads1"
[ $have_peer = 1 ] && p1=$(cpu_ns "$TK")
kill -0 "$SVC" 2>/dev/null || { echo "service_idle.sh: the service ended during the run" >&2; tail -20 "$T/service.out" >&2; exit 1; }

ours_rss=$((ours_rss_sum / n))
ours_cpu=$(awk -v c=$((c1 - c0)) -v w="$wall_ms" 'BEGIN {printf "%.4f", c / 1e6 / w * 100}')
if [ $have_peer = 1 ]; then
  peer_rss=$((peer_rss_sum / n))
  peer_cpu=$(awk -v c=$((p1 - p0)) -v w="$wall_ms" 'BEGIN {printf "%.4f", c / 1e6 / w * 100}')
  peer_label="timekprd (measured)"
else
  peer_rss=23600 peer_rss_max=23600 peer_cpu=0.5 peer_ready="" peer_pss="" peer_uss=""
  peer_label="timekprd (figures of record)"
fi

syncs=$(grep -c '^SYNC' "$T/cloud.out" || true)
printf '\nIdle over %.1f s, %s blocklist entries, linked to a fake cloud on 127.0.0.1:%s; load average %s\n' \
  "$(awk -v w="$wall_ms" 'BEGIN {print w / 1000}')" "$ENTRIES" "$CLOUD_PORT" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s %12s %12s %10s %10s %10s %16s\n' "" "RSS mean KB" "RSS max KB" "PSS KB" "USS KB" "CPU %" "start->ready ms"
printf '%-30s %12s %12s %10s %10s %10s %16s\n' "hourwarden service" "$ours_rss" "$ours_rss_max" "$ours_pss" "$ours_uss" "$ours_cpu" "$ours_ready (DNS)"
printf '%-30s %12s %12s %10s %10s %10s %16s\n' "$peer_label" "$peer_rss" "$peer_rss_max" "${peer_pss:-n/a}" "${peer_uss:-n/a}" "$peer_cpu" "${peer_ready:-n/a} (bus name)"
awk -v a="$ours_rss" -v b="$peer_rss" -v c="$ours_cpu" -v d="$peer_cpu" -v e="$ours_ready" -v f="${peer_ready:-0}" \
    -v g="$ours_pss" -v h="${peer_pss:-0}" -v i="$ours_uss" -v j="${peer_uss:-0}" 'BEGIN {
  printf "ratios ours/peer: RSS %.3f (target <= 0.4)  CPU %s (target <= 0.1)", a / b, (d > 0 ? sprintf("%.3f", c / d) : "n/a")
  if (h > 0) printf "  PSS %.3f  USS %.3f (target <= 0.25)", g / h, i / j
  if (f > 0) printf "  start %.3f", e / f
  printf "\n"
}'
echo "(syncs answered by the fake cloud: $syncs; service log: $(wc -l <"$T/service.out") lines;" \
  "machine commands it ran: $(cat "$T/calls/log" 2>/dev/null | wc -l))"
# Where our CPU went, thread by thread (a thread that ended during the run is left out).
echo "our CPU by thread over the run (microseconds):"
awk 'NR == FNR {a[$1] = $2; next} ($1 in a) && $2 - a[$1] > 0 {printf "  %-28s %10.0f\n", $1, ($2 - a[$1]) / 1000}' \
  "$T/threads0" "$T/threads1" | sort -k2 -n -r
if [ "${HW_BENCH_VERBOSE:-0}" = 1 ]; then
  echo "--- service log"; cat "$T/service.out"; echo "--- machine commands"; cat "$T/calls/log" 2>/dev/null || true
fi
if grep -q '^TRIPWIRE' "$T/calls/log" 2>/dev/null; then echo "TRIPWIRE: the service ran a power command" >&2; exit 1; fi
