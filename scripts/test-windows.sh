#!/usr/bin/env bash
# Cross-compiles for 32-bit Windows with MinGW-w64 and runs every test under
# Wine (build-win/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --windows
dir="$root/build-win"
"$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"

export WINEPREFIX="$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
fi
# One wineserver for the whole run: each test process then starts quickly.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
