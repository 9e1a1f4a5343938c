#!/usr/bin/env bash
# A private PostgreSQL for one test run: `start STATE_DIR` makes a cluster in a temporary folder as
# the postgres account, serves it on 127.0.0.1 on a free port (fsync off: the data is thrown away),
# and writes its admin URL to STATE_DIR/url; `stop STATE_DIR` stops it and removes the folder.
# Where the server cannot be run, STATE_DIR/url says "skip: why" and the tests skip, except with
# CI=true, where a missing PostgreSQL is a failure.
set -euo pipefail

cmd="${1:?start|stop}"
state="${2:?state dir}"
mkdir -p "$state"

unavailable() {
  echo "skip: $1" >"$state/url"
  if [ "${CI:-}" = "true" ]; then
    echo "PostgreSQL is required in CI: $1" >&2
    exit 1
  fi
  echo "PostgreSQL tests will skip: $1" >&2
  exit 0
}

case "$cmd" in
start)
  # A run that was interrupted left its server behind: stop that one first.
  [ ! -f "$state/dir" ] || "$0" stop "$state"
  rm -f "$state/url"
  bin=""
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && bin="$d"
  done
  [ -n "$bin" ] || unavailable "no PostgreSQL server binaries under /usr/lib/postgresql (Debian package postgresql)"
  as_pg=()
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || unavailable "no postgres account"
    as_pg=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
  fi
  dir="$(mktemp -d /tmp/hw-pg.XXXXXX)"
  echo "$dir" >"$state/dir"
  [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$dir"
  chmod 700 "$dir"
  "${as_pg[@]}" env HOME="$dir" "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync -E UTF8 --locale=C \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; unavailable "initdb failed"; }
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
    if "${as_pg[@]}" env HOME="$dir" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      start >/dev/null 2>&1; then
      echo "$bin" >"$state/bin"
      echo "postgresql://postgres@127.0.0.1:$port/postgres" >"$state/url"
      exit 0
    fi
  done
  tail -20 "$dir/server.log" >&2 || true
  unavailable "the server did not start"
  ;;
stop)
  if [ -f "$state/dir" ]; then
    dir="$(cat "$state/dir")"
    if [ -f "$state/bin" ] && [ -d "$dir/data" ]; then
      as_pg=()
      [ "$(id -u)" -ne 0 ] || as_pg=(setpriv --reuid=postgres --regid=postgres --clear-groups --)
      "${as_pg[@]}" "$(cat "$state/bin")/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    case "$dir" in /tmp/hw-pg.*) rm -rf "$dir" ;; esac
  fi
  rm -f "$state/url" "$state/dir" "$state/bin"
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
