#!/usr/bin/env bash
# The Windows server under Wine, driven by the native client: kvnsrv32.exe
# serves a sample file made by the native kvnutil, and the native kvnclient
# signs on, reads the file's description, dumps it, inserts and removes a
# record. Called by scripts/test-windows.sh with the Wine prefix set up.
#   scripts/wine-server-session.sh WINDOWS_BUILD NATIVE_BUILD
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$1
native=$2
work=$(mktemp -d /tmp/kvn-wine-session.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/CUSTOMER.DAT"
"$native/kvnutil" create "$file" --layout "$root/tools/layouts/customers.json" >/dev/null
"$native/kvnutil" load "$file" --input "$root/tools/layouts/customers.jsonl" >/dev/null 2>&1
records=$(grep -c . "$root/tools/layouts/customers.jsonl")
# The server sees the file through Wine's drive Z:, the host's root.
winfile="Z:${file//\//\\}"
windir="Z:${work//\//\\}"

# A permission entry for the session's user in the prefix's registry.
user=kvnwine
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server\\Security]\r\n"%s/*"="[A][RW][%s][*]"\r\n' \
  "$user" "${windir//\\/\\\\}" >"$work/entry.reg"
wine regedit /S "$work/entry.reg" >/dev/null 2>&1

# A port that is most likely free.
port=$((30000 + RANDOM % 20000))
wine "$win/kvnsrv32.exe" "-port:$port" >"$work/server.out" 2>&1 &
server_pid=$!

client() { "$native/kvnclient" --port "$port" --user "$user" --dictionary "$windir" --timeout 20 "$@"; }
status=3
for _ in $(seq 1 300); do
  status=0
  client signon >/dev/null 2>&1 || status=$?
  [ "$status" -ne 3 ] && break
  sleep 0.2
done
fail() { echo "wine-server-session: $*" >&2; cat "$work/server.out" >&2 || true; exit 1; }
[ "$status" -eq 0 ] || fail "no sign-on against the Windows server (status $status)"
client info "$winfile" >"$work/info.txt" || fail "info failed"
client dump "$winfile" >"$work/dump.txt" || fail "dump failed"
dumped=$(grep -c . "$work/dump.txt" || true)
[ "$dumped" -ge "$records" ] || fail "dump gave $dumped lines for $records records"
client insert "$winfile" "C9999" "Wine test" >/dev/null || fail "insert failed"
client seek "$winfile" "C9999" >/dev/null || fail "seek of the inserted record failed"
client remove "$winfile" "C9999" >/dev/null || fail "remove failed"
if client seek "$winfile" "C9999" >/dev/null 2>&1; then fail "the removed record is still found"; fi
"$native/kvnutil" check "$file" >/dev/null || fail "the file does not check sound after the session"
echo "wine-server-session: the Windows server served the native client ($records records dumped, insert, seek, remove)"
