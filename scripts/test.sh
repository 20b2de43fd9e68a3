#!/usr/bin/env bash
# Builds natively and runs every test.
#   scripts/test.sh            the normal build (build/)
#   scripts/test.sh --sanitize with AddressSanitizer and UBSan (build-sanitize/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-sanitize"
  "$root/scripts/build.sh" "$dir" -DKV_SANITIZE=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir="$root/build"
  "$root/scripts/build.sh" "$dir"
fi
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
