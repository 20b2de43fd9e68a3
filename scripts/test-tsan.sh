#!/usr/bin/env bash
# Builds the multi-thread tests with ThreadSanitizer (build-tsan/) and runs
# them; fails on any failing test and on any report of the sanitizer.
#   scripts/test-tsan.sh [GTEST_FILTER]     (default: Threads*)
# Only the library's frame test program (kvfile32/*_test.cc, which holds the
# Threads* suites) and what it needs are built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-tsan"
filter=${1:-Threads*}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=ON -DKV_TSAN=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kvfile32_test
# halt_on_error: the first report fails the run. Kernels with many bits of
# mmap randomisation break ThreadSanitizer's memory layout; running the
# program without randomisation avoids that where setarch is available.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
cd "$dir/tests"
KV_SHARED_LIBRARY="$(find "$dir" -maxdepth 1 -name 'libkvfile32.so' | head -n 1)" \
  timeout 600 "${run[@]}" ./kvfile32_test --gtest_filter="$filter"
