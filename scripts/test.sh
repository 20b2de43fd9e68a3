#!/usr/bin/env bash
# Builds natively and runs every test.
#   scripts/test.sh            the normal build (build/)
#   scripts/test.sh --sanitize with AddressSanitizer and UBSan (build-sanitize/)
# Run as root, the normal build runs the tests a second time as the
# unprivileged user kvtest (created when missing), so that the tests which
# only an ordinary user can carry out (a file that may not be written, and
# the like) run too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-sanitize"
  # -O1, as the sanitizers advise: their reports stay exact and the build
  # takes less time than at -O2.
  sanitize=1
  "$root/scripts/build.sh" "$dir" -DKV_SANITIZE=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  sanitize=0
  dir="$root/build"
  "$root/scripts/build.sh" "$dir"
fi
cd "$dir"
ctest --output-on-failure -j "$(nproc)"

# The second run (the normal build only: what it adds is the tests that an
# ordinary user can carry out, not the sanitizers' view of them).
if [ "$(id -u)" = 0 ] && [ "$sanitize" = 0 ]; then
  user=kvtest
  # Another run may create the user at the same moment: only a user that is
  # still missing afterwards is a failure.
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null ||
    id -u "$user" >/dev/null
  # ctest writes its logs and the test lists it discovers into the build
  # folder; the sources (read by some tests) must be readable as they are.
  chown -R "$user" "$dir"
  if runuser -u "$user" -- test -r "$root/tools/layouts" -a -x "$dir/tests"; then
    echo "test.sh: the tests again, as the unprivileged user $user"
    runuser -u "$user" -- ctest --output-on-failure -j "$(nproc)"
  else
    echo "test.sh: WARNING: $user cannot reach $root: the tests did not run as an unprivileged user" >&2
  fi
fi
