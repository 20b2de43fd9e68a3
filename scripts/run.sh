#!/usr/bin/env bash
# The main job: builds kvnsrv32, kvnclient and kvnutil; makes the sample
# customer file and a sample registry file whose permission entry lets the
# local user in; starts kvnsrv32 on the default port (20222) in the
# foreground and shows, from a second process, a kvnclient session against
# it (sign-on, file info, a dump of the sample file). The server then goes on
# serving until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target kvnutil kvnsrv32 kvnclient
build="$root/build"
sample="$root/sample"
file="$sample/CUSTOMER.DAT"
mkdir -p "$sample"

# Sample data (kvnutil never replaces a file: the sample of an earlier run goes first).
rm -f "$file" "$file".[0-9][0-9][0-9]
"$build/kvnutil" create "$file" --layout "$root/tools/layouts/customers.json" >/dev/null
"$build/kvnutil" load "$file" --input "$root/tools/layouts/customers.jsonl"

# The server's registry: one permission entry for the local user at any
# company, read and write, for the sample folder as the data dictionary.
user=${USER:-$(id -un)}
export USER=$user
export KVN_REGISTRY="$sample/registry.reg"
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server\\Security]\r\n"SecurityDefault"="FALSE"\r\n"%s/*"="[A][RW][%s][*]"\r\n' \
  "$user" "$sample" >"$KVN_REGISTRY"
echo "Registry file $KVN_REGISTRY: entry $user/* = [A][RW][$sample][*]"

# The client session, from a second process, once the server listens.
(
  kvnclient="$build/kvnclient"
  # Exit status 3: nobody listens yet.
  for _ in $(seq 1 150); do
    status=0
    "$kvnclient" --timeout 5 --dictionary "$sample" signon >/dev/null 2>&1 || status=$?
    [ "$status" -ne 3 ] && break
    sleep 0.2
  done
  echo
  echo "\$ kvnclient signon"
  "$kvnclient" --dictionary "$sample" signon || true
  echo
  echo "\$ kvnclient info $file"
  "$kvnclient" info "$file" || true
  echo
  echo "\$ kvnclient dump $file"
  "$kvnclient" dump "$file" || true
  echo
  echo "kvnsrv32 goes on serving on port 20222; Ctrl-C stops it."
) &

exec "$build/kvnsrv32"
