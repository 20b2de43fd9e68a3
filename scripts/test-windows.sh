#!/usr/bin/env bash
# Cross-compiles for 32-bit Windows with MinGW-w64 and runs every test under
# Wine (build-win/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --windows
dir="$root/build-win"
"$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"

# No Mono or Gecko: their installers would wait for a click that never comes.
export WINEPREFIX="$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  # The first start goes on in the background; let it finish before timing tests.
  wineserver -w
fi
# Without a display Wine's desktop process fails to start, and processes
# that start while it keeps failing have been seen to crash as they exit.
# The null graphics driver gives every program a desktop with no display.
if ! grep -qi '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -w
fi
# One wineserver for the whole run: each test process then starts quickly.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cd "$dir"
# A program's first start in a new prefix is slow while Wine sets it up;
# start each test program once, one after the other, before the timed run.
for exe in tests/*_test.exe; do
  timeout 600 wine "$exe" --gtest_list_tests >/dev/null 2>&1 || true
done
ctest --output-on-failure -j "$(nproc)"

# The Windows server under Wine, driven by the native client (when the native
# build is there, as in CI after scripts/test.sh).
if [ -x "$root/build/kvnclient" ] && [ -x "$root/build/kvnutil" ]; then
  timeout 600 "$root/scripts/wine-server-session.sh" "$dir" "$root/build"
else
  echo "test-windows.sh: no native build/kvnclient: the session of the native client against the Windows server was left out" >&2
fi
