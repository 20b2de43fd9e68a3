#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on its kept corpus.
#   scripts/fuzz.sh            long runs: FUZZ_SECONDS (default 3600) per target
#   scripts/fuzz.sh --ci       short bounded runs: about 20 s per target
#   scripts/fuzz.sh --ci TARGET...   only the targets named
# New inputs that widen the coverage go to build-fuzz/corpus/<target>/ (the
# kept corpus in kvfile32/fuzz/corpus/ is only read); crashes go to
# build-fuzz/crashes/, and the run ends with a non-zero status when a
# target found one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-3600}
if [ "${1:-}" = "--ci" ]; then
  seconds=20
  shift
fi
"$root/scripts/install-deps.sh" --fuzz
dir="$root/build-fuzz"
jobs=${FUZZ_BUILD_JOBS:-4}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/kvfile32/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

mkdir -p "$dir/crashes"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "== $t: $seconds s"
  # -timeout: one input that runs for 10 s counts as a hang.
  if ! ASAN_OPTIONS=detect_leaks=0 "$dir/fuzz/$t" "$dir/corpus/$t" "$root/kvfile32/fuzz/corpus/$t" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$dir/crashes/$t-" -print_final_stats=1 2>"$dir/$t.log"; then
    echo "$t FOUND A FAULT: see $dir/$t.log and $dir/crashes/" >&2
    tail -n 40 "$dir/$t.log" >&2
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$dir/$t.log" | tail -n 2 || true
  fi
done
exit $failed
