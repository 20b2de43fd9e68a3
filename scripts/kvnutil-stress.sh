#!/usr/bin/env bash
# Stress test of kvnutil's stops: 20 loads interrupted by SIGINT or SIGTERM
# at varying moments, and 8 loads (and copies) into a file-size limit, which
# the tool meets as a full disk. After each, the file must check sound, hold
# exactly the records the tool said it stored, and take a later load.
#   scripts/kvnutil-stress.sh [KVNUTIL]   (default: build/kvnutil)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/kvnutil}
layout=$root/tools/layouts/customers.json
[ -x "$tool" ] || { echo "no kvnutil at $tool (build it first)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 3000 records of the customers layout.
awk 'BEGIN { for (i = 0; i < 3000; i++) printf "{\"key\":\"K%06d\",\"fields\":[\"Name %d\",\"City%d\",\"%d.00\"]}\n", i, i, i % 50, i }' \
  >"$work/big.jsonl"
awk 'BEGIN { for (i = 1; i <= 5; i++) printf "{\"key\":\"Z%06d\",\"fields\":[\"Later %d\",\"Town\",\"1.00\"]}\n", i, i }' \
  >"$work/later.jsonl"

sound=0 matched=0 later=0 runs=0
# One outcome: the file sound, its records those reported, a later load.
judge() {  # file reported
  local file=$1 reported=$2 held
  runs=$((runs + 1))
  "$tool" check "$file" >/dev/null 2>&1 && sound=$((sound + 1))
  held=$("$tool" dump "$file" 2>/dev/null | wc -l)
  if [ "$reported" = "$held" ]; then matched=$((matched + 1)); else echo "  count: reported $reported, the file holds $held" >&2; fi
  "$tool" load "$file" --input "$work/later.jsonl" >/dev/null 2>&1 && later=$((later + 1))
}
reportedCount() {  # stderr file, stdout file, exit status
  local n
  n=$(sed -n 's/.*stopped after \([0-9]*\) records.*/\1/p' "$1" | tail -1)
  [ -z "$n" ] && n=$(sed -n 's/^loaded \([0-9]*\) record.*/\1/p' "$2" | tail -1)
  # Ended by the signal before it began its work: nothing was stored.
  [ -z "$n" ] && { [ "$3" -eq 130 ] || [ "$3" -eq 143 ]; } && [ ! -s "$1" ] && n=0
  echo "${n:-none}"
}

echo "interrupted loads:"
statuses_ok=0
for i in $(seq 1 20); do
  f=$work/int$i.dat
  "$tool" create "$f" --layout "$layout" >/dev/null
  signal=INT; want=130
  if [ $((i % 2)) -eq 0 ]; then signal=TERM; want=143; fi
  transaction=25; [ $((i % 4)) -eq 3 ] && transaction=0
  "$tool" load "$f" --input "$work/big.jsonl" --transaction $transaction >"$work/out" 2>"$work/err" &
  pid=$!
  sleep "0.$((RANDOM % 6 + 1))"
  kill -s $signal $pid 2>/dev/null
  wait $pid
  status=$?
  [ $status -eq $want ] || [ $status -eq 0 ] && statuses_ok=$((statuses_ok + 1))
  judge "$f" "$(reportedCount "$work/err" "$work/out" $status)"
done
echo "  $sound of $runs files check sound; $matched of $runs counts match; $later of $runs take a later load;" \
  "$statuses_ok of $runs exit statuses right"
int_sound=$sound int_matched=$matched int_runs=$runs

echo "interrupted copies and rebuilds (the target must stay as it was, or be complete):"
"$tool" create "$work/src.dat" --layout "$layout" >/dev/null
"$tool" load "$work/src.dat" --input "$work/big.jsonl" >/dev/null
left=0 whole=0
for i in $(seq 1 4); do
  rm -f "$work/dst.dat"*
  cp "$work/src.dat" "$work/reb.dat"
  "$tool" copy "$work/src.dat" "$work/dst.dat" >/dev/null 2>&1 &
  copier=$!
  "$tool" rebuild "$work/reb.dat" >/dev/null 2>&1 &
  rebuilder=$!
  sleep "0.0$((RANDOM % 9 + 1))"
  kill -s INT $copier $rebuilder 2>/dev/null
  wait $copier; copied=$?
  wait $rebuilder
  if [ $copied -eq 0 ]; then
    "$tool" check "$work/dst.dat" >/dev/null 2>&1 && whole=$((whole + 1))
  elif [ ! -e "$work/dst.dat" ]; then
    whole=$((whole + 1))
  fi
  ls "$work"/*.kvnutil-new >/dev/null 2>&1 && left=$((left + 1))
  [ "$("$tool" dump "$work/reb.dat" 2>/dev/null | wc -l)" -eq 3000 ] && "$tool" check "$work/reb.dat" >/dev/null 2>&1 ||
    echo "  rebuild $i: the file lost records or is damaged" >&2
done
echo "  $whole of 4 copies absent or whole; $left left a .kvnutil-new behind"

echo "file-size limits (a full disk):"
sound=0 matched=0 later=0 runs=0
limits=(60 130 200 333 400 520 700 900)
for i in "${!limits[@]}"; do
  limit=${limits[$i]}
  f=$work/full$i.dat
  "$tool" create "$f" --layout "$layout" >/dev/null
  transaction=25; [ $((i % 2)) -eq 1 ] && transaction=0
  (ulimit -f "$limit"; exec "$tool" load "$f" --input "$work/big.jsonl" --transaction $transaction) \
    >"$work/out" 2>"$work/err"
  judge "$f" "$(reportedCount "$work/err" "$work/out" $?)"
  grep -q "file-size limit" "$work/err" || echo "  limit $limit: no cause named: $(cat "$work/err")" >&2
  # A copy into the same limit leaves no destination.
  (ulimit -f "$((limit / 2))"; exec "$tool" copy "$f" "$work/copy$i.dat") >/dev/null 2>&1
  copied=$?
  if [ $copied -ne 0 ] && ls "$work/copy$i.dat"* >/dev/null 2>&1; then echo "  copy at limit $((limit / 2)): files left" >&2; fi
done
echo "  $sound of $runs files check sound; $matched of $runs counts match; $later of $runs take a later load"
if [ "$int_sound" -eq "$int_runs" ] && [ "$int_matched" -eq "$int_runs" ] && [ "$sound" -eq "$runs" ] &&
  [ "$matched" -eq "$runs" ]; then
  echo "every file sound, every count matched"
  exit 0
fi
exit 1
