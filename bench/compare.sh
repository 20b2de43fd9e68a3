#!/usr/bin/env bash
# bench/compare.sh: this library beside LMDB, Berkeley DB and SQLite, in one
# run and one report.
#
#   bench/compare.sh [COUNT...]       (default: 100000 1000000)
#
# e.g. bench/compare.sh 100000 1000000 4000000 for the 4,000,000-record figures
# too (they take long: tens of minutes). Installs the peers' Debian packages
# (scripts/install-deps.sh --bench), builds build/bench/compare (in
# $COMPARE_BUILD, default build/), runs it once per store and count with a
# fixed seed ($COMPARE_SEED, default 12345) and prints a Markdown report:
# operations per second of every store, the ratio of ours to the best peer,
# and the maximum resident set of each process. $COMPARE_FOLDER is where the
# stores are made (the system's temporary folder by default); $COMPARE_THREADS
# the threads of the parallel lookups (4).
#
# Where the library has the durability setting (KVFILE32_DURABILITY), ours
# is measured at the default ("journal") and at "none".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${COMPARE_BUILD:-$root/build}
seed=${COMPARE_SEED:-12345}
threads=${COMPARE_THREADS:-4}
folder=${COMPARE_FOLDER:-${TMPDIR:-/tmp}}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
for count in "${counts[@]}"; do
  [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 1000 ] || { echo "compare.sh: bad count $count" >&2; exit 2; }
done

"$root/scripts/install-deps.sh" --bench >&2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake "$build" >/dev/null  # finds the packages just installed
cmake --build "$build" -j4 --target compare >&2
program=$build/bench/compare

# Our variants: label and durability value (empty: the library's default).
labels=(kvfile32)
durabilities=("")
if grep -rqs KVFILE32_DURABILITY "$root/kvfile32"; then
  labels+=(kvfile32-none)
  durabilities+=(none)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "# bench/compare"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "- machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'),"\
     "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory; load average at the start:"\
     "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "- busiest other processes at the start: $(ps -eo pcpu=,comm= --sort=-pcpu | awk '$2 != "ps"' | head -5 | awk '{printf "%s%s %s%%", (NR > 1 ? ", " : ""), $2, $1}')"
echo "- seed $seed, $threads threads for the parallel lookups, stores in $folder"
echo

for count in "${counts[@]}"; do
  results=$work/$count.txt
  : >"$results"
  for i in "${!labels[@]}"; do
    echo "compare.sh: ${labels[$i]}, $count records" >&2
    if [ -n "${durabilities[$i]}" ]; then
      KVFILE32_DURABILITY=${durabilities[$i]} "$program" kvfile32 "$count" --seed "$seed" --threads "$threads" \
        --folder "$folder" --label "${labels[$i]}" >>"$results"
    else
      env -u KVFILE32_DURABILITY "$program" kvfile32 "$count" --seed "$seed" --threads "$threads" \
        --folder "$folder" --label "${labels[$i]}" >>"$results"
    fi
  done
  for store in lmdb bdb sqlite; do
    echo "compare.sh: $store, $count records" >&2
    "$program" "$store" "$count" --seed "$seed" --threads "$threads" --folder "$folder" >>"$results"
  done
  awk -v count="$count" -v threads="$threads" -v ours="${labels[*]}" '
    function rate(v) {
      if (v >= 1e6) return sprintf("%.2fM/s", v / 1e6)
      if (v >= 1e3) return sprintf("%.1fk/s", v / 1e3)
      return sprintf("%.0f/s", v)
    }
    function ratio(v) { return v >= 0.1 ? sprintf("%.2f", v) : sprintf("%.3f", v) }
    $1 == "result" { value[$2, $3] = $5 > 0 ? $4 / $5 : 0 }
    $1 == "rss" { rss[$2] = $3 / 1024 }
    END {
      n = split(ours, mine, " ")
      peers = "lmdb bdb sqlite"; split(peers, peer, " ")
      title["kvfile32"] = "kvfile32"; title["kvfile32-none"] = "kvfile32 (none)"
      title["lmdb"] = "LMDB"; title["bdb"] = "Berkeley DB"; title["sqlite"] = "SQLite"
      split("get1 get" threads " scan insert1 insertTx update1 updateTx remove1 removeTx", phase, " ")
      name["get1"] = "seek + read (random keys)"; name["get" threads] = "the same, " threads " threads"
      name["scan"] = "scan in key order"; name["insert1"] = "insert, one per operation"
      name["insertTx"] = "insert in transactions of 1000"; name["update1"] = "update, one per operation"
      name["updateTx"] = "update in transactions of 1000"; name["remove1"] = "remove, one per operation"
      name["removeTx"] = "remove in transactions of 1000"
      printf "## %d records\n\n| operation |", count
      for (i = 1; i <= n; i++) printf " %s |", title[mine[i]]
      for (i = 1; i <= 3; i++) printf " %s |", title[peer[i]]
      for (i = 1; i <= n; i++) printf " %s / best peer |", title[mine[i]]
      printf "\n|---|"
      for (i = 1; i <= 2 * n + 3; i++) printf "---:|"
      printf "\n"
      for (p = 1; p <= 9; p++) {
        f = phase[p]; best = 0; who = ""
        for (i = 1; i <= 3; i++) if (value[peer[i], f] > best) { best = value[peer[i], f]; who = title[peer[i]] }
        printf "| %s |", name[f]
        for (i = 1; i <= n; i++) printf " %s |", rate(value[mine[i], f])
        for (i = 1; i <= 3; i++) printf " %s |", rate(value[peer[i], f])
        for (i = 1; i <= n; i++) printf " %s (%s) |", ratio(best > 0 ? value[mine[i], f] / best : 0), who
        printf "\n"
      }
      least = 0; who = ""
      for (i = 1; i <= 3; i++) if (least == 0 || rss[peer[i]] < least) { least = rss[peer[i]]; who = title[peer[i]] }
      printf "| max RSS of the run (MiB) |"
      for (i = 1; i <= n; i++) printf " %.0f |", rss[mine[i]]
      for (i = 1; i <= 3; i++) printf " %.0f |", rss[peer[i]]
      for (i = 1; i <= n; i++) printf " %s (%s, the least) |", ratio(least > 0 ? rss[mine[i]] / least : 0), who
      printf "\n\n"
    }' "$results"
done
