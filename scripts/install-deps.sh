#!/usr/bin/env bash
# Installs what the build needs on Debian 12 when it is missing.
#   scripts/install-deps.sh            native build and tests
#   scripts/install-deps.sh --windows  also the MinGW cross compiler and Wine
#   scripts/install-deps.sh --fuzz     also clang and libFuzzer (scripts/fuzz.sh)
#   scripts/install-deps.sh --bench    also LMDB, Berkeley DB and SQLite (bench/compare)
# (the flags may be combined)
set -euo pipefail

want=(cmake make g++ ccache libgtest-dev googletest nlohmann-json3-dev libcli11-dev qt6-base-dev xvfb xauth)
for flag in "$@"; do
  case "$flag" in
    --windows) want+=(g++-mingw-w64-i686-posix wine wine32:i386) ;;
    --fuzz) want+=(clang-14 libclang-rt-14-dev clang) ;;
    --bench) want+=(liblmdb-dev libdb5.3-dev libsqlite3-dev) ;;
    *) echo "usage: scripts/install-deps.sh [--windows] [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
fi
as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
