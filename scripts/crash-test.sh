#!/usr/bin/env bash
# Runs the crash test with many trials (each trial kills the writer twice).
#   scripts/crash-test.sh [TRIALS [BUILD_DIR]]
# TRIALS defaults to 200. KVFILE32_DURABILITY=none shows what the journal
# saves.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trials=${1:-200}
build=${2:-$root/build}
cd "$build/tests"
KV_CRASH_TRIALS=$trials ./kvfile32_storage_test --gtest_filter='JournalCrash.*'
