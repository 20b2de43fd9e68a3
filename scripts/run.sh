#!/usr/bin/env bash
# The main job: builds, then creates a small sample keyed file and prints its
# description.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target kvnsample
mkdir -p "$root/sample"
"$root/build/kvnsample" "$root/sample/CUSTOMER.DAT"
