#!/usr/bin/env bash
# Benchmarks: scripts/bench.sh dns [rounds] | idle [seconds] | sampler | history [rounds] | guess [seconds] [cases]
#             | cloud [machines]
# (see bench/README.md)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  dns) shift; exec "$ROOT/bench/dns-compare.sh" "$@" ;;
  idle) shift; exec "$ROOT/bench/service_idle.sh" "$@" ;;
  sampler) shift; exec "$ROOT/bench/sampler_tick.sh" "$@" ;;
  history) shift; exec "${BUILD_DIR:-$ROOT/build}/bench/hw_history_refresh_bench" "$@" ;;
  guess) shift; exec "${BUILD_DIR:-$ROOT/build}/bench/hw_guess_flood" "$@" ;;
  cloud) shift; exec "$ROOT/bench/cloud_sync.sh" "$@" ;;
  *) echo "usage: scripts/bench.sh dns [rounds] | idle [seconds] | sampler | history [rounds] | guess [seconds] [cases] | cloud [machines]"; exit 2 ;;
esac
