#!/usr/bin/env bash
# Our DNS proxy against dnsmasq, side by side in one run, both forwarding to the same local
# upstream (a dnsmasq on 127.0.0.2 with a few thousand host records) and both blocking the same
# 400 domains. Each server runs pinned to CPU 1, dnsperf and the upstream to CPU 0; the two
# servers alternate round by round. Per case and server: queries per second at saturation, the
# server's CPU time per query (from /proc/PID/stat over the run) and p50/p99 latency at a paced
# load, then the ratios ours / dnsmasq.
#
#   bench/dns-compare.sh [rounds, default 3]
# Environment: HW_BENCH_BUILD_DIR (default build-bench), HW_BENCH_SECONDS (saturation run,
# default 4), HW_BENCH_PACED_SECONDS (default 3), HW_BENCH_QPS (paced UDP load, default 30000),
# HW_BENCH_TCP_QPS (paced TCP load, default 300).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HW_BENCH_BUILD_DIR:-$ROOT/build-bench}"
ROUNDS="${1:-3}"
SAT_SECONDS="${HW_BENCH_SECONDS:-4}"
PACED_SECONDS="${HW_BENCH_PACED_SECONDS:-3}"
PACED_QPS="${HW_BENCH_QPS:-30000}"
# The TCP case is paced below what a fork-per-connection server manages, so both are measured
# unsaturated.
TCP_PACED_QPS="${HW_BENCH_TCP_QPS:-300}"
UPSTREAM_HOST=127.0.0.2
HOST_RECORDS=3000

for tool in dnsmasq dnsperf taskset ss; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
[ "$(nproc)" -ge 2 ] || { echo "bench: needs two CPUs (servers on CPU 1, load on CPU 0)"; exit 1; }

echo "bench: building the benchmark programs in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHW_BUILD_BENCH=ON -DHW_BUILD_GUI=OFF \
  -DHW_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${HW_JOBS:-2}" hw_dns_bench_proxy hw_dns_bench_match hw_dns_bench_tcpload >/dev/null

# This shell and everything it starts run on CPU 0 (the load side); only the two servers under
# test are moved to CPU 1.
taskset -cp 0 $$ >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local host="$1" p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Hlnu "( sport = :$p )")" ] && [ -z "$(ss -Hlnt "( sport = :$p )")" ]; then
      echo "$p"; return
    fi
  done
  echo "bench: no free port on $host" >&2; exit 1
}

wait_answering() {  # host port
  for _ in $(seq 1 100); do
    if dig +tries=1 +time=1 @"$1" -p "$2" ready.probe >/dev/null 2>&1; then return; fi
    sleep 0.05
  done
  echo "bench: server on $1:$2 did not come up" >&2; exit 1
}

user_flag() { [ "$(id -u)" -eq 0 ] && echo "--user=root" || echo "--user=$(id -un)"; }

# ---- data ----
PU=$(free_port $UPSTREAM_HOST)
PD=$(free_port 127.0.0.1)
PO=$(free_port 127.0.0.1)
while [ "$PO" = "$PD" ]; do PO=$(free_port 127.0.0.1); done

awk -v n=$HOST_RECORDS 'BEGIN { for (i = 0; i < n; i++) printf "10.%d.%d.%d h%d.bench.test\n", 100 + int(i / 65536), int(i / 256) % 256, i % 256, i }' \
  >"$work/upstream.hosts"
cat >"$work/upstream.conf" <<CONF
no-resolv
no-hosts
addn-hosts=$work/upstream.hosts
address=/miss.test/10.3.0.1
local-ttl=300
cache-size=0
CONF

# The 400 blocked domains, exactly as the micro-benchmark lists them.
awk 'BEGIN {
  split("adserve tracker metrics pixel beacon telemetry promo click", s, " ");
  split("com net org io co.uk de example", t, " ");
  for (i = 0; i < 400; i++) print s[i % 8 + 1] i "." t[i % 7 + 1];
}' >"$work/blocked.domains"
awk '{ d = $0; if (NR <= 395) { print ((NR - 1) % 2 ? "*." d : d) }
       else { gsub(/\./, "\\.", d); print "re:^(?:[a-z0-9-]+\\.)*" d "$" } }' "$work/blocked.domains" >"$work/ours.blocklist"
{
  echo "no-resolv"; echo "no-hosts"; echo "server=$UPSTREAM_HOST#$PU"; echo "cache-size=512"
  awk '{ print "address=/" $0 "/" }' "$work/blocked.domains"
} >"$work/dnsmasq.conf"

# Query files: (a) 100 cached names, (b) blocked names, half of them subdomains, (c) unique misses.
awk 'BEGIN { for (i = 0; i < 100; i++) print "h" i ".bench.test A" }' >"$work/hits.txt"
awk '{ print $0 " A"; print "www.cdn" NR "." $0 " A" }' "$work/blocked.domains" >"$work/blocked.txt"
misses() {  # prefix count
  awk -v p="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) print p i ".miss.test A" }' >"$work/$1.txt"
  echo "$work/$1.txt"
}

# ---- servers ----
taskset -c 0 dnsmasq --keep-in-foreground --conf-file="$work/upstream.conf" --listen-address=$UPSTREAM_HOST \
  --port="$PU" --bind-interfaces --pid-file "$(user_flag)" --log-facility=/dev/null &
pids+=($!)
wait_answering $UPSTREAM_HOST "$PU"

taskset -c 1 dnsmasq --keep-in-foreground --conf-file="$work/dnsmasq.conf" --listen-address=127.0.0.1 \
  --port="$PD" --bind-interfaces --pid-file "$(user_flag)" --log-facility=/dev/null &
DNSMASQ_PID=$!
pids+=($DNSMASQ_PID)
taskset -c 1 "$BUILD/bench/hw_dns_bench_proxy" --port "$PO" --upstream "$UPSTREAM_HOST:$PU" \
  --blocklist "$work/ours.blocklist" >"$work/ours.log" 2>&1 &
OURS_PID=$!
pids+=($OURS_PID)
wait_answering 127.0.0.1 "$PD"
wait_answering 127.0.0.1 "$PO"

percentile() {  # fraction sorted-file
  awk -v f="$1" '{ v[NR] = $1 } END { i = int(NR * f); if (i < 1) i = 1; if (NR) printf "%.3f", v[i]; else print "nan" }' "$2"
}

cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
CLK_TCK=$(getconf CLK_TCK)

# run_case NAME SERVER PORT PID FILE MODE ROUND -> appends "case server qps cpu_us p50_ms p99_ms" to results
results="$work/results.txt"
: >"$results"
run_case() {
  local name="$1" server="$2" port="$3" pid="$4" file="$5" mode="$6" round="$7"
  local repeat=()
  local sat_file="$file" paced_file="$file"
  if [ "$name" = misses ]; then
    sat_file=$(misses "r${round}${server}s" 400000)
    paced_file=$(misses "r${round}${server}p" $((PACED_QPS * PACED_SECONDS + 1000)))
    repeat=(-n 1)
  fi
  local before after out qps completed cpu p50 p99 lat="$work/lat.txt"
  before=$(cpu_ticks "$pid")
  if [ "$mode" = tcp ]; then
    # One query per connection, closed as soon as the answer is in: the way the proxy serves TCP.
    out=$(taskset -c 0 "$BUILD/bench/hw_dns_bench_tcpload" --port "$port" --names "$sat_file" --clients 50 \
          --seconds "$SAT_SECONDS")
    after=$(cpu_ticks "$pid")
    qps=$(awk '$1 == "qps" { print $2 }' <<<"$out")
    completed=$(awk '$1 == "completed" { print $2 }' <<<"$out")
    out=$(taskset -c 0 "$BUILD/bench/hw_dns_bench_tcpload" --port "$port" --names "$paced_file" --clients 200 \
          --seconds "$PACED_SECONDS" --qps "$TCP_PACED_QPS")
    p50=$(awk '$1 == "p50_ms" { print $2 }' <<<"$out")
    p99=$(awk '$1 == "p99_ms" { print $2 }' <<<"$out")
  else
    # Saturation: as fast as the server answers, 100 queries outstanding.
    out=$(taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$sat_file" -l "$SAT_SECONDS" -q 100 -t 2 \
          "${repeat[@]}" 2>&1 || true)
    after=$(cpu_ticks "$pid")
    qps=$(awk '/Queries per second/ { print $4 }' <<<"$out")
    completed=$(awk '/Queries completed/ { print $3 }' <<<"$out")
    # Paced: a fixed load, every latency kept for the percentiles.
    taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$paced_file" -l "$PACED_SECONDS" -Q "$PACED_QPS" -q 500 -t 2 \
      "${repeat[@]}" -v 2>/dev/null | awk '/^> / { print $NF * 1000 }' | sort -n >"$lat" || true
    p50=$(percentile 0.50 "$lat")
    p99=$(percentile 0.99 "$lat")
  fi
  cpu=$(awk -v a="$after" -v b="$before" -v c="$completed" -v t="$CLK_TCK" \
        'BEGIN { if (c > 0) printf "%.2f", (a - b) / t / c * 1e6; else print "nan" }')
  echo "$name $server $qps $cpu $p50 $p99" >>"$results"
  printf "  round %d %-8s %-9s %10.0f q/s %8s us/q CPU   p50 %7s ms  p99 %7s ms\n" \
    "$round" "$name" "$server" "$qps" "$cpu" "$p50" "$p99"
}

echo "bench: upstream $UPSTREAM_HOST:$PU ($HOST_RECORDS records), dnsmasq 127.0.0.1:$PD, ours 127.0.0.1:$PO"
echo "bench: $ROUNDS rounds, ${SAT_SECONDS}s saturation + ${PACED_SECONDS}s paced (UDP ${PACED_QPS} q/s, TCP ${TCP_PACED_QPS} q/s) per case and server"
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order=(ours dnsmasq); else order=(dnsmasq ours); fi
  for case_spec in "hits:$work/hits.txt:udp" "blocked:$work/blocked.txt:udp" "misses::udp" "tcp-hits:$work/hits.txt:tcp"; do
    IFS=: read -r name file mode <<<"$case_spec"
    for server in "${order[@]}"; do
      if [ "$server" = ours ]; then run_case "$name" ours "$PO" "$OURS_PID" "$file" "$mode" "$round"
      else run_case "$name" dnsmasq "$PD" "$DNSMASQ_PID" "$file" "$mode" "$round"; fi
    done
  done
done

echo
echo "bench: mean over $ROUNDS rounds (ratios: ours / dnsmasq)"
awk '
  { k = $1 SUBSEP $2; n[k]++; q[k] += $3; c[k] += $4; p5[k] += $5; p9[k] += $6; if (!($1 in seen)) { seen[$1] = 1; order[++m] = $1 } }
  END {
    printf "%-9s %-8s %12s %12s %10s %10s\n", "case", "server", "q/s", "CPU us/q", "p50 ms", "p99 ms";
    for (i = 1; i <= m; i++) {
      cs = order[i];
      for (j = 1; j <= 2; j++) {
        s = (j == 1) ? "ours" : "dnsmasq"; k = cs SUBSEP s;
        printf "%-9s %-8s %12.0f %12.2f %10.3f %10.3f\n", cs, s, q[k] / n[k], c[k] / n[k], p5[k] / n[k], p9[k] / n[k];
      }
      o = cs SUBSEP "ours"; d = cs SUBSEP "dnsmasq";
      printf "%-9s %-8s %11.2fx %11.2fx %9.2fx %9.2fx\n", cs, "ratio", q[o] / q[d], (c[o] / n[o]) / (c[d] / n[d]),
        (p5[o] / n[o]) / (p5[d] / n[d]), (p9[o] / n[o]) / (p9[d] / n[d]);
    }
  }' "$results"

# For scale: dnsmasq over TCP at its best, many queries pipelined on each connection (our proxy
# answers one query per connection, so this load does not apply to it).
out=$(taskset -c 0 dnsperf -s 127.0.0.1 -p "$PD" -d "$work/hits.txt" -l "$SAT_SECONDS" -q 100 -t 2 -m tcp -c 10 2>&1 || true)
echo
dnsmasq_persistent=$(awk '/Queries per second/ { printf "%.0f", $4 }' <<<"$out")
ours_tcp=$(awk '$1 == "tcp-hits" && $2 == "ours" { q += $3; n++ } END { if (n) printf "%.0f", q / n }' "$results")
echo "bench: dnsmasq, TCP cache hits pipelined on persistent connections (10 clients): ${dnsmasq_persistent:-?} q/s;" \
  "ours, one query per connection: $ours_tcp q/s" \
  "($(awk -v a="$ours_tcp" -v b="${dnsmasq_persistent:-0}" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'))"

echo
echo "bench: matching one name against 400 entries"
"$BUILD/bench/hw_dns_bench_match" --benchmark_min_time=0.2 2>&1 | grep -E "^(BM_|Benchmark|-)"
