#!/usr/bin/env bash
# hourwarden-cloud under N syncing machines, on SQLite and on a private PostgreSQL, beside pgbench
# running the same rows of one sync as a custom transaction on that PostgreSQL (bench/README.md).
#   bench/cloud_sync.sh [machines]     (default 2000)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${HW_BENCH_BUILD_DIR:-$ROOT/build}"
MACHINES="${1:-2000}"
STEP="${HW_BENCH_STEP_SECONDS:-8}"
THREADS="${HW_BENCH_CLIENTS:-16}"
RATES="${HW_BENCH_RATES:-50,100,167,250,350,500,700,1000,1400}"
STORAGES="${HW_BENCH_STORAGES:-sqlite pg}"      # "pg" alone skips the SQLite run
PG_OPTS="${HW_BENCH_PG_OPTS:-}"                  # e.g. "-c synchronous_commit=off"
SERVER="$BUILD/hourwarden-cloud"
LOAD="$BUILD/bench/hw_cloud_sync_bench"
for f in "$SERVER" "$LOAD"; do
  [ -x "$f" ] || { echo "missing $f: build with -DHW_BUILD_BENCH=ON (ninja hourwarden-cloud hw_cloud_sync_bench)" >&2; exit 1; }
done
PGBIN=""
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && PGBIN="$d"; done
[ -n "$PGBIN" ] || { echo "needs the PostgreSQL server (Debian package postgresql)" >&2; exit 1; }
PGBENCH="$(command -v pgbench || echo "$PGBIN/pgbench")"
[ -x "$PGBENCH" ] || { echo "needs pgbench (Debian package postgresql-contrib)" >&2; exit 1; }
PSQL="$(command -v psql || echo "$PGBIN/psql")"

TMP="$(mktemp -d /tmp/hw-cloud-bench.XXXXXX)"
chmod 711 "$TMP"  # the postgres account reaches its own folder inside
SERVER_PID=""
PG_STARTED=""
AS_PG=()
[ "$(id -u)" -ne 0 ] || AS_PG=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
cleanup() {
  [ -z "$SERVER_PID" ] || { kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; }
  [ -z "$PG_STARTED" ] || "${AS_PG[@]}" "$PGBIN/pg_ctl" -D "$TMP/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  case "$TMP" in /tmp/hw-cloud-bench.*) rm -rf "$TMP" ;; esac
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    ss -Htan "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
  done
  echo "no free port" >&2; exit 1
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); $MACHINES machines, $THREADS client threads, ${STEP}s steps"

# start_server NAME STORAGE-OPTION...: the server on a free loopback port, waited for on /healthz.
start_server() {
  local name="$1"; shift
  PORT="$(free_port)"
  "$SERVER" serve "$@" --listen "127.0.0.1:$PORT" --public-url "http://127.0.0.1:$PORT" \
    --log-file "$TMP/$name.log" >"$TMP/$name.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$PORT/healthz" >/dev/null 2>&1 && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$TMP/$name.out" >&2; exit 1; }
    sleep 0.05
  done
  echo "the server did not answer /healthz" >&2; exit 1
}
stop_server() {
  kill -TERM "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""
}

# run_load NAME STORAGE-TARGET [--db-pid PID]: prints the generator's output to the terminal and NAME.txt.
run_load() {
  local name="$1" target="$2"; shift 2
  "$LOAD" --port "$PORT" --storage "$target" --machines "$MACHINES" --threads "$THREADS" --step-seconds "$STEP" \
    --rates "$RATES" --server-pid "$SERVER_PID" --devices-out "$TMP/$name.devices" "$@" | tee "$TMP/$name.txt"
}

# The cluster's CPU in ms: the postmaster with its exited children (closed connections' backends)
# and its live children, as the generator counts it.
cluster_cpu_ms() {
  local pm="$1" tck; tck="$(getconf CLK_TCK)"
  cat /proc/[0-9]*/stat 2>/dev/null | sed 's/^\([0-9]*\) (.*) /\1 x /' |
    awk -v pm="$pm" -v t="$tck" '$1 == pm {s += $14 + $15 + $16 + $17} $4 == pm {s += $14 + $15} END {printf "%.0f", s * 1000 / t}'
}

if [[ " $STORAGES " == *" sqlite "* ]]; then
  echo; echo "== SQLite (--data; WAL, synchronous=NORMAL as the server sets it)"
  mkdir -p "$TMP/sqlite"
  start_server sqlite --data "$TMP/sqlite"
  run_load sqlite "$TMP/sqlite"
  stop_server
  echo "database file: $(du -sh "$TMP/sqlite" | cut -f1)"
fi

echo; echo "== PostgreSQL $("$PGBIN/postgres" --version | awk '{print $3}') (durable defaults: fsync=on, synchronous_commit=on, full_page_writes=on; shared_buffers 128MB)${PG_OPTS:+; changed: $PG_OPTS}"
mkdir -p "$TMP/pg"; [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$TMP/pg"; chmod 700 "$TMP/pg"
"${AS_PG[@]}" env HOME="$TMP/pg" "$PGBIN/initdb" -D "$TMP/pg/data" -U postgres -A trust -E UTF8 --locale=C \
  >"$TMP/pg/initdb.log" 2>&1 || { cat "$TMP/pg/initdb.log" >&2; exit 1; }
PGPORT="$(free_port)"
"${AS_PG[@]}" env HOME="$TMP/pg" "$PGBIN/pg_ctl" -D "$TMP/pg/data" -l "$TMP/pg/server.log" -w -t 60 \
  -o "-p $PGPORT -k $TMP/pg -c listen_addresses=127.0.0.1 -c max_connections=200 $PG_OPTS" start >/dev/null
PG_STARTED=1
PGURL="postgresql://postgres@127.0.0.1:$PGPORT/postgres"
start_server pg --database "$PGURL"
PM_PID="$(head -1 "$TMP/pg/data/postmaster.pid")"
run_load pg "$PGURL" --db-pid "$PM_PID"
stop_server

# The peer: one sync's rows as one pgbench transaction on the same tables, devices and dates.
read -r DMIN DMAX <"$TMP/pg.devices"
# pgbench reads ":name" in the script as a variable, so the JSON with its colons comes in as one.
STATUS_JSON='{"mode":"enforcing","paused":false,"ntp_state":"synced","agent_version":"1.4.0","policy":{"weekday":{"daily_limit_minutes":120,"allowed_hours":["07:00-20:30"],"break_every_minutes":60},"weekend":{"daily_limit_minutes":180,"allowed_hours":["08:00-21:30"],"break_every_minutes":60}},"control_salt":"00000000000000000000000000abcdef","control_iterations":200000}'
TODAY="$(date -u +%F)"
cat >"$TMP/sync.sql" <<SQL
\set dev random(:dmin, :dmax)
\set tick random(1, 1000000000)
SELECT id, owner_id, revoked FROM devices WHERE token_hash = md5(:dev::bigint::text);
BEGIN;
UPDATE devices SET last_seen_at = extract(epoch FROM now())::bigint, last_address = '127.0.0.1', status = :status WHERE id = :dev::bigint AND revoked = 0;
INSERT INTO usage_days (device_id, date, time_zone, used_seconds, limit_seconds, profile, clock_verified, received_at) SELECT :dev::bigint, to_char(date '$TODAY' - g, 'YYYY-MM-DD'), 'Europe/Berlin', CASE WHEN g = 0 THEN :tick::bigint ELSE 3000 + 17 * g END, 7200, 'weekday', 1, extract(epoch FROM now())::bigint FROM generate_series(0, 6) g ON CONFLICT (device_id, date) DO UPDATE SET time_zone = excluded.time_zone, used_seconds = excluded.used_seconds, limit_seconds = excluded.limit_seconds, profile = excluded.profile, clock_verified = excluded.clock_verified, received_at = excluded.received_at;
INSERT INTO app_days (device_id, date, app, exe_path, seconds) SELECT :dev::bigint, '$TODAY', 'Application number ' || g, '/usr/lib/app' || g || '/bin/app' || g, 30 * (100 - g) + CASE WHEN g < 5 THEN :tick::bigint ELSE 0 END FROM generate_series(0, 99) g ON CONFLICT (device_id, date, app, exe_path) DO UPDATE SET seconds = excluded.seconds WHERE app_days.seconds <> excluded.seconds;
INSERT INTO domain_days (device_id, date, domain, queries, blocked) SELECT :dev::bigint, '$TODAY', 'host' || g || '.example' || (g % 17) || '.com', 5 * (200 - g) + CASE WHEN g < 30 THEN :tick::bigint ELSE 0 END, CASE WHEN g % 10 = 0 THEN (5 * (200 - g) + CASE WHEN g < 30 THEN :tick::bigint ELSE 0 END) / 2 ELSE 0 END FROM generate_series(0, 99) g ON CONFLICT (device_id, date, domain) DO UPDATE SET queries = excluded.queries, blocked = excluded.blocked WHERE domain_days.queries <> excluded.queries OR domain_days.blocked <> excluded.blocked;
INSERT INTO domain_days (device_id, date, domain, queries, blocked) SELECT :dev::bigint, '$TODAY', 'host' || g || '.example' || (g % 17) || '.com', 5 * (200 - g), CASE WHEN g % 10 = 0 THEN 5 * (200 - g) / 2 ELSE 0 END FROM generate_series(100, 199) g ON CONFLICT (device_id, date, domain) DO UPDATE SET queries = excluded.queries, blocked = excluded.blocked WHERE domain_days.queries <> excluded.queries OR domain_days.blocked <> excluded.blocked;
INSERT INTO events (device_id, client_event_id, kind, occurred_at, detail, received_at) SELECT :dev::bigint, 'pgb-' || :tick::bigint || '-' || g, 'warning', '2025-01-01T12:00:00Z', :detail::text, extract(epoch FROM now())::bigint FROM generate_series(0, 1) g ON CONFLICT (device_id, client_event_id) DO NOTHING RETURNING id;
SELECT delivery_count FROM commands WHERE id = 900000000 + :tick::bigint AND device_id = :dev::bigint AND delivered_at IS NOT NULL AND acked_at IS NULL;
UPDATE commands SET state = 'expired', mac = NULL WHERE device_id = :dev::bigint AND state IN ('held', 'queued', 'delivered') AND expires_at <= extract(epoch FROM now())::bigint;
SELECT h.id, b.payload FROM commands h JOIN commands b ON b.id = h.restore_of WHERE h.device_id = :dev::bigint AND h.state = 'held' AND b.state = 'applied';
UPDATE commands SET state = 'queued' WHERE device_id = :dev::bigint AND state = 'held' AND not_before <= extract(epoch FROM now())::bigint;
SELECT id FROM commands WHERE device_id = :dev::bigint AND state IN ('queued', 'delivered') AND expires_at > extract(epoch FROM now())::bigint AND (not_before IS NULL OR not_before <= extract(epoch FROM now())::bigint) ORDER BY id LIMIT 20;
COMMIT;
SQL

pgb() {  # pgb LOGPREFIX ARGS...: runs pgbench with a per-transaction log; prints "tps p50_ms p99_ms"
  local prefix="$1"; shift
  (cd "$TMP" && "$PGBENCH" -n -M prepared -h 127.0.0.1 -p "$PGPORT" -U postgres -f "$TMP/sync.sql" -D dmin="$DMIN" -D dmax="$DMAX" -D status="$STATUS_JSON" -D detail='{"minutes_left":5}' \
     -j 2 -l --log-prefix="$prefix" "$@" postgres >"$TMP/$prefix.out" 2>&1) || { cat "$TMP/$prefix.out" >&2; return 1; }
  local tps; tps="$(awk '/^tps = / {print $3; exit}' "$TMP/$prefix.out")"
  # Log columns: client, transaction, latency (us), script, epoch s, us[, schedule lag (us)]. Each
  # client's first two transactions are left out: they carry the new backend's start and its
  # statements' preparation, which the server's pooled connections paid long before.
  # The rate is that of the transactions kept, over the time they span: pgbench's own figure counts
  # the connections' start, and -R draws its schedule at random, so a short run's count wanders.
  cat "$TMP/$prefix".[0-9]* 2>/dev/null | awk '$2 >= 2' >"$TMP/$prefix.kept" || true
  local rate
  rate="$(awk -v tps="$tps" '{t = $5 + $6 / 1e6; if (NR == 1 || t < lo) lo = t; if (t > hi) hi = t}
                            END {if (NR > 1 && hi > lo) printf "%.1f", (NR - 1) / (hi - lo); else print tps}' "$TMP/$prefix.kept")"
  awk '{print ($3 + ($7 == "" ? 0 : $7)) / 1000}' "$TMP/$prefix.kept" | sort -n |
    awk -v tps="$rate" '{v[NR]=$1} END {if (NR == 0) {print tps, 0, 0, 0} else printf "%s %.1f %.1f %d\n", tps, v[int(NR*0.5)+1], v[int(NR*0.99)+(NR*0.99==int(NR*0.99)?0:1)], NR}'
  rm -f "$TMP/$prefix".*
}

echo; echo "== pgbench, one sync's rows as one transaction (custom script; the same tables and devices)"
# The server's run leaves dead row versions and dirty pages behind: vacuumed and checkpointed
# first, and a short unmeasured run warms the peer's plans, so that the peer is not charged for
# the server's aftermath (autovacuum counts in the cluster's CPU).
"$PSQL" -q -h 127.0.0.1 -p "$PGPORT" -U postgres -c "VACUUM ANALYZE" -c "CHECKPOINT" postgres
pgb pgb_warm -c "$THREADS" -T 2 -R 50 >/dev/null
PGB_BEST=0
IFS=',' read -ra RATE_LIST <<<"$RATES"
misses=0
for ((ri = 0; ri < ${#RATE_LIST[@]};)); do
  r="${RATE_LIST[$ri]}"
  c0="$(cluster_cpu_ms "$PM_PID")"
  read -r tps p50 p99 n < <(pgb "pgb_$r" -c "$THREADS" -R "$r" -T "$STEP")
  sleep 0.3  # the backends exit and are counted in the postmaster's children
  dbms="$(awk -v a="$c0" -v b="$(cluster_cpu_ms "$PM_PID")" -v n="$n" 'BEGIN {printf "%.2f", n ? (b - a) / n : 0}')"
  ok=over
  awk -v p="$p99" -v t="$tps" -v r="$r" 'BEGIN {exit !(p < 100 && t >= 0.95 * r)}' && ok=ok
  echo "STEP rate=$r achieved=$tps p50_ms=$p50 p99_ms=$p99 done=$n db_cpu_ms=$dbms $ok" | tee -a "$TMP/pgbench.txt"
  if [ "$ok" = ok ]; then PGB_BEST="$r"; ri=$((ri + 1)); misses=0; else misses=$((misses + 1)); [ "$misses" -lt 2 ] || break; fi
done
echo "SUSTAINED $PGB_BEST"
c0="$(cluster_cpu_ms "$PM_PID")"
read -r SAT_TPS SAT_P50 SAT_P99 SAT_N < <(pgb pgb_sat -c 4 -T "$STEP")
sleep 0.3
SAT_DB="$(awk -v a="$c0" -v b="$(cluster_cpu_ms "$PM_PID")" -v n="$SAT_N" 'BEGIN {printf "%.2f", n ? (b - a) / n : 0}')"
echo "SATURATION clients=4 tps=$SAT_TPS p50_ms=$SAT_P50 p99_ms=$SAT_P99 db_cpu_ms=$SAT_DB"

echo; echo "== summary (load average at end: $(cut -d' ' -f1-3 /proc/loadavg))"
field() { awk -v k="$2" '{for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) {print substr($i, length(k) + 2); exit}}' <<<"$1"; }
for name in $STORAGES; do
  best="$(awk '/^SUSTAINED/ {print $2}' "$TMP/$name.txt")"
  sat="$(field "$(grep '^SATURATION' "$TMP/$name.txt")" syncs_per_s)"
  mem="$(grep '^MEMORY' "$TMP/$name.txt" | sed 's/^MEMORY //')"
  printf '%-7s sustained %s syncs/s at p99 < 100 ms (goal 167; pgbench %s); saturated (4 clients) %s syncs/s, pgbench %s tps: ratio %s\n' \
    "$name" "$best" "$PGB_BEST" "$sat" "$SAT_TPS" "$(awk -v a="$sat" -v b="$SAT_TPS" 'BEGIN {printf "%.2f", a / b}')"
  echo "        memory after syncing $mem"
done
# PostgreSQL's CPU per sync, the server's transaction against pgbench's, at saturation and at the
# first rate step (both ran it).
ours_sat="$(field "$(grep '^SATURATION' "$TMP/pg.txt")" db_cpu_ms)"
ours_step="$(field "$(grep -m1 '^STEP' "$TMP/pg.txt")" db_cpu_ms)"
peer_step="$(field "$(grep -m1 '^STEP' "$TMP/pgbench.txt")" db_cpu_ms)"
echo "PostgreSQL CPU per sync: saturated $ours_sat ms (pgbench $SAT_DB ms, ratio $(awk -v a="$ours_sat" -v b="$SAT_DB" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')); at the first step $ours_step ms (pgbench $peer_step ms, ratio $(awk -v a="$ours_step" -v b="$peer_step" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'))"
