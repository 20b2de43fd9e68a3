#!/usr/bin/env bash
# Times kvnutil on a large customer file (tools/layouts/customers.json):
# load, check, dump, copy and rebuild of RECORDS records.
#   bench/kvnutil_bench.sh [BUILD_DIR] [RECORDS]
# BUILD_DIR defaults to build/, RECORDS to 1000000.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
records=${2:-1000000}
kvnutil="$build/kvnutil"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v n="$records" 'BEGIN {
  split("Lyon Zurich Milano Brno Cork Uppsala Sevilla Utrecht", city, " ")
  for (i = 0; i < n; i++)
    printf "{\"key\":\"C%07d\",\"fields\":[\"Name %07d\",\"%s\",\"%d.%02d\"]}\n",
           i, (i * 7919) % n, city[i % 8 + 1], i % 9973, i % 100
}' > "$work/records.jsonl"

step() {
  local label=$1
  shift
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  printf '%-36s %8.1f s\n' "$label" "$(echo "$end - $start" | bc)"
}

file="$work/CUSTOMER.DAT"
echo "$records records, $(du -h "$work/records.jsonl" | cut -f1) of JSON lines"
"$kvnutil" create "$file" --layout "$root/tools/layouts/customers.json" > /dev/null
step "load --exclusive" "$kvnutil" load "$file" --input "$work/records.jsonl" --exclusive
step "check" "$kvnutil" check "$file"
step "dump (JSON lines)" "$kvnutil" dump "$file" --output "$work/dump.jsonl"
step "copy" "$kvnutil" copy "$file" "$work/COPY.DAT"
step "rebuild" "$kvnutil" rebuild "$file"
"$kvnutil" create "$work/TX.DAT" --layout "$root/tools/layouts/customers.json" > /dev/null
step "load --transaction 100 (shared)" "$kvnutil" load "$work/TX.DAT" --input "$work/records.jsonl" --transaction 100
echo "file size: $(du -h "$file" | cut -f1)"
