#!/usr/bin/env bash
# Builds the Windows programs (mingw-w64, static) and writes dist/ivek-client-windows-x64.zip:
# ivek-client.exe, ivek-ctl.exe, the documented configuration template and a README for Windows
# users. wintun.dll is not shipped: users take it from its publisher.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export IVEK_WINDOWS_DEPS=${IVEK_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/ivek-windows-deps}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/windows-deps.sh >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target ivek-client ivek-ctl

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for exe in ivek-client/ivek-client.exe ivek-ctl/ivek-ctl.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$exe")" "build/windows/$exe"
done
# Windows editors and the console expect CRLF line ends.
sed 's/$/\r/' deploy/ivek-client.toml >"$stage/ivek-client.toml"
sed 's/$/\r/' deploy/windows/README.txt >"$stage/README.txt"

mkdir -p dist
rm -f dist/ivek-client-windows-x64.zip
(cd "$stage" && python3 -m zipfile -c "$OLDPWD/dist/ivek-client-windows-x64.zip" \
  ivek-client.exe ivek-ctl.exe ivek-client.toml README.txt)
echo "wrote dist/ivek-client-windows-x64.zip"
