#!/usr/bin/env bash
# The main job: builds kvnutil, creates a sample customer file from an
# example layout, loads the sample records into it and shows the file, its
# records and the structure check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target kvnutil
kvnutil="$root/build/kvnutil"
file="$root/sample/CUSTOMER.DAT"
mkdir -p "$root/sample"
# kvnutil never replaces a file: the sample of an earlier run goes first.
rm -f "$file" "$file".[0-9][0-9][0-9]
"$kvnutil" create "$file" --layout "$root/tools/layouts/customers.json"
"$kvnutil" load "$file" --input "$root/tools/layouts/customers.jsonl"
echo
"$kvnutil" info "$file"
echo
echo "Records by customer number:"
"$kvnutil" dump "$file"
echo
echo "Records by name (CSV):"
"$kvnutil" dump "$file" --key 1 --format csv
echo
"$kvnutil" check "$file"
