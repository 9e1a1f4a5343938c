#!/usr/bin/env bash
# Our DNS proxy against two peers, dnsmasq and unbound, side by side in one run, all forwarding
# to the same local upstream (a dnsmasq on 127.0.0.2 with a few thousand host records) and all
# blocking the same 400 domains. Each server runs pinned to CPU 1, the load and the upstream to
# CPU 0; the servers take turns, in a rotating order, round by round. Per case and server:
# queries per second at saturation, the server's CPU time per query (from /proc/PID/stat over the
# run) and p50/p99 latency at a paced load; then the medians over the rounds and the ratios
# ours / peer. Then TCP with pipelined queries on persistent connections, and a list of 100,000
# entries: our compile-and-swap under load, memory and match cost, and each server started with
# it.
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

for tool in dnsmasq dnsperf taskset ss dig; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done
# unbound is a benchmark peer only, not a dependency of the product or its tests. Installing the
# Debian package does not start it where no service manager runs; this script starts its own
# instance by hand, in the foreground, with its own file, and ends it by PID.
UNBOUND="$(command -v unbound || true)"
[ -n "$UNBOUND" ] || [ ! -x /usr/sbin/unbound ] || UNBOUND=/usr/sbin/unbound
[ -n "$UNBOUND" ] || { echo "bench: unbound is missing (apt-get install unbound; see bench/README.md)"; exit 1; }
[ "$(nproc)" -ge 2 ] || { echo "bench: needs two CPUs (servers on CPU 1, load on CPU 0)"; exit 1; }

echo "bench: building the benchmark programs in $BUILD"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHW_BUILD_BENCH=ON -DHW_BUILD_GUI=OFF \
  -DHW_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
ninja -C "$BUILD" -j"${HW_JOBS:-2}" hw_dns_bench_proxy hw_dns_bench_match hw_dns_bench_tcpload hw_dns_bench_biglist \
  >/dev/null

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
PB=$(free_port 127.0.0.1)
while [ "$PB" = "$PD" ] || [ "$PB" = "$PO" ]; do PB=$(free_port 127.0.0.1); done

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

# unbound as a plain forwarder: no chroot, no privilege drop, no daemon, no remote control, no
# validation (the test names are not signed); "test." is one of its built-in empty zones, so it
# is opened for forwarding. Blocked domains are always_nxdomain zones (the domain and below).
unbound_conf() {  # port domains-file -> config text
  cat <<CONF
server:
  interface: 127.0.0.1
  port: $1
  do-ip6: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: "$work/unbound-$1.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  incoming-num-tcp: 64
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  local-zone: "test." nodefault
CONF
  awk '{ print "  local-zone: \"" $0 ".\" always_nxdomain" }' "$2"
  cat <<CONF
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: $UPSTREAM_HOST@$PU
CONF
}
unbound_conf "$PB" "$work/blocked.domains" >"$work/unbound.conf"
"$UNBOUND-checkconf" "$work/unbound.conf" >/dev/null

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
taskset -c 1 "$UNBOUND" -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
UNBOUND_PID=$!
pids+=($UNBOUND_PID)
wait_answering 127.0.0.1 "$PD"
wait_answering 127.0.0.1 "$PO"
wait_answering 127.0.0.1 "$PB"
SERVERS=(ours dnsmasq unbound)
declare -A PORT_OF=([ours]=$PO [dnsmasq]=$PD [unbound]=$PB)
declare -A PID_OF=([ours]=$OURS_PID [dnsmasq]=$DNSMASQ_PID [unbound]=$UNBOUND_PID)

percentile() {  # fraction sorted-file
  awk -v f="$1" '{ v[NR] = $1 } END { i = int(NR * f); if (i < 1) i = 1; if (NR) printf "%.3f", v[i]; else print "nan" }' "$2"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "nan" }'; }

cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
CLK_TCK=$(getconf CLK_TCK)

# run_case NAME SERVER FILE MODE ROUND -> appends "case server qps cpu_us p50_ms p99_ms" to results
results="$work/results.txt"
: >"$results"
run_case() {
  local name="$1" server="$2" file="$3" mode="$4" round="$5"
  local port="${PORT_OF[$server]}" pid="${PID_OF[$server]}"
  local repeat=()
  local sat_file="$file" paced_file="$file"
  if [ "$name" = misses ]; then
    sat_file=$(misses "r${round}${server}s" 400000)
    paced_file=$(misses "r${round}${server}p" $((PACED_QPS * PACED_SECONDS + 1000)))
    repeat=(-n 1)
  fi
  local before after out qps completed cpu p50 p99 lat="$work/lat.txt"
  before=$(cpu_ticks "$pid")
  if [ "$mode" = tcp ] || [ "$mode" = pipelined ]; then
    if [ "$mode" = tcp ]; then
      # One query per connection, closed as soon as the answer is in.
      out=$(taskset -c 0 "$BUILD/bench/hw_dns_bench_tcpload" --port "$port" --names "$sat_file" --clients 50 \
            --seconds "$SAT_SECONDS")
    else
      # 10 persistent connections, 10 queries in flight on each, answers matched by ID.
      out=$(taskset -c 0 "$BUILD/bench/hw_dns_bench_tcpload" --port "$port" --names "$sat_file" --clients 10 \
            --pipeline 10 --seconds "$SAT_SECONDS")
    fi
    after=$(cpu_ticks "$pid")
    qps=$(awk '$1 == "qps" { print $2 }' <<<"$out")
    completed=$(awk '$1 == "completed" { print $2 }' <<<"$out")
    failed=$(awk '$1 == "failed" { print $2 }' <<<"$out")
    [ "${failed:-0}" = 0 ] || echo "  ($server $name: $failed queries unanswered)"
    if [ "$mode" = tcp ]; then
      out=$(taskset -c 0 "$BUILD/bench/hw_dns_bench_tcpload" --port "$port" --names "$paced_file" --clients 200 \
            --seconds "$PACED_SECONDS" --qps "$TCP_PACED_QPS")
    fi
    p50=$(awk '$1 == "p50_ms" { print $2 }' <<<"$out")
    p99=$(awk '$1 == "p99_ms" { print $2 }' <<<"$out")
  else
    # Saturation: as fast as the server answers, 100 queries outstanding.
    out=$(taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$sat_file" -l "$SAT_SECONDS" -q 100 -t 2 \
          "${repeat[@]}" 2>&1 || true)
    after=$(cpu_ticks "$pid")
    qps=$(awk '/Queries per second/ { print $4 }' <<<"$out")
    completed=$(awk '/Queries completed/ { print $3 }' <<<"$out")
    # Saturation latency (the misses' target is set there): dnsperf's average is all it gives
    # without -v; the paced run below keeps every latency for the percentiles.
    if [ "$name" = misses ]; then
      local sat_lat="$work/satlat.txt"
      taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$(misses "r${round}${server}v" 200000)" -l 2 -q 100 -t 2 \
        -n 1 -v 2>/dev/null | awk '/^> / { print $NF * 1000 }' | sort -n >"$sat_lat" || true
      echo "misses-sat $server 0 0 $(percentile 0.50 "$sat_lat") $(percentile 0.99 "$sat_lat")" >>"$results"
    fi
    # Paced: a fixed load, every latency kept for the percentiles.
    taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$paced_file" -l "$PACED_SECONDS" -Q "$PACED_QPS" -q 500 -t 2 \
      "${repeat[@]}" -v 2>/dev/null | awk '/^> / { print $NF * 1000 }' | sort -n >"$lat" || true
    p50=$(percentile 0.50 "$lat")
    p99=$(percentile 0.99 "$lat")
    # Batched receives must not hold a lone query back: cache hits at 100 q/s, one at a time.
    if [ "$name" = hits ]; then
      local low_lat="$work/lowlat.txt"
      taskset -c 0 dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$PACED_SECONDS" -Q 100 -q 10 -t 2 -v 2>/dev/null \
        | awk '/^> / { print $NF * 1000 }' | sort -n >"$low_lat" || true
      echo "hits-100 $server 0 0 $(percentile 0.50 "$low_lat") $(percentile 0.99 "$low_lat")" >>"$results"
    fi
  fi
  cpu=$(awk -v a="$after" -v b="$before" -v c="$completed" -v t="$CLK_TCK" \
        'BEGIN { if (c > 0) printf "%.2f", (a - b) / t / c * 1e6; else print "nan" }')
  echo "$name $server $qps $cpu $p50 $p99" >>"$results"
  printf "  round %d %-9s %-8s %10.0f q/s %8s us/q CPU   p50 %7s ms  p99 %7s ms\n" \
    "$round" "$name" "$server" "${qps:-0}" "$cpu" "$p50" "$p99"
}

echo "bench: upstream $UPSTREAM_HOST:$PU ($HOST_RECORDS records); ours 127.0.0.1:$PO, dnsmasq :$PD, unbound :$PB"
echo "bench: $ROUNDS rounds, ${SAT_SECONDS}s saturation + ${PACED_SECONDS}s paced (UDP ${PACED_QPS} q/s, TCP ${TCP_PACED_QPS} q/s) per case and server"
echo "bench: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  shift_by=$(((round - 1) % 3))
  order=("${SERVERS[@]:$shift_by}" "${SERVERS[@]:0:$shift_by}")
  for case_spec in "hits:$work/hits.txt:udp" "blocked:$work/blocked.txt:udp" "misses::udp" \
                   "tcp-hits:$work/hits.txt:tcp" "tcp-pipe:$work/hits.txt:pipelined"; do
    IFS=: read -r name file mode <<<"$case_spec"
    for server in "${order[@]}"; do run_case "$name" "$server" "$file" "$mode" "$round"; done
  done
done
echo "bench: load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "bench: medians over $ROUNDS rounds (misses-sat: latency at saturation, 100 outstanding; hits-100: cache hits paced at 100 q/s; tcp-pipe: 10 connections x 10 in flight)"
printf "%-10s %-8s %10s %10s %9s %9s   %s\n" case server "q/s" "CPU us/q" "p50 ms" "p99 ms" "ratio ours/peer (q/s, CPU, p50, p99)"
for cs in hits hits-100 blocked misses misses-sat tcp-hits tcp-pipe; do
  declare -A med=()
  for server in "${SERVERS[@]}"; do
    for col in 3 4 5 6; do
      med[$server.$col]=$(awk -v c="$cs" -v s="$server" -v k="$col" '$1 == c && $2 == s { print $k }' "$results" | median)
    done
  done
  for server in "${SERVERS[@]}"; do
    ratio=""
    if [ "$server" != ours ]; then
      ratio=$(awk -v q1="${med[ours.3]}" -v q2="${med[$server.3]}" -v c1="${med[ours.4]}" -v c2="${med[$server.4]}" \
                  -v a1="${med[ours.5]}" -v a2="${med[$server.5]}" -v b1="${med[ours.6]}" -v b2="${med[$server.6]}" '
        function r(x, y) { return (y + 0 > 0) ? sprintf("%.2fx", x / y) : "-" }
        BEGIN { print r(q1, q2), r(c1, c2), r(a1, a2), r(b1, b2) }')
    fi
    printf "%-10s %-8s %10.0f %10s %9s %9s   %s\n" "$cs" "$server" "${med[$server.3]}" "${med[$server.4]}" \
      "${med[$server.5]}" "${med[$server.6]}" "$ratio"
  done
  unset med
done

# ---- a list of 100,000 entries ----
# 100,000 domain and wildcard entries (every other one "*.") plus 50 expressions of five shapes.
awk 'BEGIN {
  split("ads track metric pixel beacon stat promo click cdnad push", s, " ");
  split("com net org io co.uk de info biz", t, " ");
  for (i = 0; i < 100000; i++) { d = s[i % 10 + 1] "-" i "." t[i % 8 + 1]; print (i % 2 ? "*." d : d) }
}' >"$work/big.entries"
awk 'BEGIN {
  for (i = 0; i < 50; i++) {
    k = i % 5;
    if (k == 0) print "re:^(?:[a-z0-9-]+\\.)*rx" i "\\.example$";
    else if (k == 1) print "re:^ads?[0-9]*\\.rx" i "\\.";
    else if (k == 2) print "re:.*-rx" i "-tracker\\.";
    else if (k == 3) print "re:^(?:cdn|img|static)[0-9]+\\.rx" i "\\.com$";
    else print "re:^rx" i "[a-z]*\\.(?:net|org)$";
  }
}' >"$work/big.regex"
cat "$work/big.entries" "$work/big.regex" >"$work/big.blocklist"
sed 's/^\*\.//' "$work/big.entries" >"$work/big.domains"
{
  echo "no-resolv"; echo "no-hosts"; echo "server=$UPSTREAM_HOST#$PU"; echo "cache-size=512"
  awk '{ print "address=/" $0 "/" }' "$work/big.domains"
} >"$work/dnsmasq-big.conf"

# start_timed NAME PORT CMD... : starts a server on CPU 1, waits until it answers; prints
# "ms rss_kib" and stops it.
start_timed() {
  local name="$1" port="$2"
  shift 2
  local t0 t1 pid
  t0=$(date +%s%N)
  taskset -c 1 "$@" >"$work/$name-big.log" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 1 600); do
    if dig +tries=1 +time=1 @127.0.0.1 -p "$port" h1.bench.test >/dev/null 2>&1; then break; fi
    sleep 0.02
  done
  t1=$(date +%s%N)
  sleep 0.3
  echo "$(((t1 - t0) / 1000000)) $(rss_kib "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo
echo "bench: a list of $(wc -l <"$work/big.entries") domain/wildcard entries + $(wc -l <"$work/big.regex") re: entries (dnsmasq and unbound: the domains only)"
bigres="$work/big.txt"
: >"$bigres"
for round in $(seq 1 "$ROUNDS"); do
  # Ours in a serving proxy, two client threads querying without pause throughout.
  out=$(taskset -c 0,1 "$BUILD/bench/hw_dns_bench_biglist" --upstream "$UPSTREAM_HOST:$PU" --list "$work/big.blocklist" \
        --names "$work/hits.txt")
  echo "  round $round ours swap under load: $(grep -v '^\[' <<<"$out" | tr '\n' ' ')"
  awk '{ print "swap", $1, $2 }' <<<"$out" >>"$bigres"
  # Each server started cold with the 400-entry list and with the large one: the time until it
  # answers and its resident memory then.
  for size in small big; do
    PS=$(free_port 127.0.0.1)
    if [ $size = small ]; then ol="$work/ours.blocklist"; dl="$work/dnsmasq.conf"; ud="$work/blocked.domains"
    else ol="$work/big.blocklist"; dl="$work/dnsmasq-big.conf"; ud="$work/big.domains"; fi
    read -r ms rss < <(start_timed ours "$PS" "$BUILD/bench/hw_dns_bench_proxy" --port "$PS" \
                        --upstream "$UPSTREAM_HOST:$PU" --blocklist "$ol")
    echo "start ours $size $ms $rss" >>"$bigres"
    read -r ms rss < <(start_timed dnsmasq "$PS" dnsmasq --keep-in-foreground --conf-file="$dl" \
                        --listen-address=127.0.0.1 --port="$PS" --bind-interfaces --pid-file "$(user_flag)" \
                        --log-facility=/dev/null)
    echo "start dnsmasq $size $ms $rss" >>"$bigres"
    unbound_conf "$PS" "$ud" >"$work/unbound-$size.conf"
    read -r ms rss < <(start_timed unbound "$PS" "$UNBOUND" -d -c "$work/unbound-$size.conf")
    echo "start unbound $size $ms $rss" >>"$bigres"
  done
  echo "  round $round started with the large list (ms to answer, RSS KiB): $(awk -v r="$round" '
    $1 == "start" && $3 == "big" { line[$2] = $2 " " $4 " ms " $5 " KiB" } END { print line["ours"] "; " line["dnsmasq"] "; " line["unbound"] }' "$bigres")"
done
echo
echo "bench: large list, medians over $ROUNDS rounds"
for key in swap_ms swap_cpu_ms rss_added_mb failed queries match_ns_blocked match_ns_subdomain match_ns_clean; do
  printf "  ours, swapped in under load: %-20s %s\n" "$key" "$(awk -v k="$key" '$1 == "swap" && $2 == k { print $3 }' "$bigres" | median)"
done
for server in "${SERVERS[@]}"; do
  ms=$(awk -v s="$server" '$1 == "start" && $2 == s && $3 == "big" { print $4 }' "$bigres" | median)
  rss=$(awk -v s="$server" '$1 == "start" && $2 == s && $3 == "big" { print $5 }' "$bigres" | median)
  ms0=$(awk -v s="$server" '$1 == "start" && $2 == s && $3 == "small" { print $4 }' "$bigres" | median)
  rss0=$(awk -v s="$server" '$1 == "start" && $2 == s && $3 == "small" { print $5 }' "$bigres" | median)
  printf "  %-8s started with the large list: answering after %s ms (400 entries: %s ms), RSS %.1f MB, %.1f MB above the 400-entry start\n" \
    "$server" "$ms" "$ms0" "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$(awk -v r="$rss" -v b="$rss0" 'BEGIN { print (r - b) / 1024 }')"
done

echo
echo "bench: matching one name against 400 entries"
"$BUILD/bench/hw_dns_bench_match" --benchmark_min_time=0.2 2>&1 | grep -E "^(BM_|Benchmark|-)"
