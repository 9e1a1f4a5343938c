#!/usr/bin/env bash
# Benchmarks: scripts/bench.sh dns [rounds]  (see bench/README.md)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  dns) shift; exec "$ROOT/bench/dns-compare.sh" "$@" ;;
  *) echo "usage: scripts/bench.sh dns [rounds]"; exit 2 ;;
esac
