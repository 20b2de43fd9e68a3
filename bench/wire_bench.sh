#!/usr/bin/env bash
# Runs the wire benchmark with a scratch registry file and data folder.
#   bench/wire_bench.sh [RECORDS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" -j 4 --target wire_bench >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
KVN_REGISTRY="$scratch/registry.reg" WIRE_BENCH_DIR="$scratch" "$build/bench/wire_bench" "$@"
