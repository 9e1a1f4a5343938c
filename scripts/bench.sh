#!/usr/bin/env bash
# Benchmarks: scripts/bench.sh dns [rounds] | idle [seconds]  (see bench/README.md)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  dns) shift; exec "$ROOT/bench/dns-compare.sh" "$@" ;;
  idle) shift; exec "$ROOT/bench/service_idle.sh" "$@" ;;
  *) echo "usage: scripts/bench.sh dns [rounds] | idle [seconds]"; exit 2 ;;
esac
