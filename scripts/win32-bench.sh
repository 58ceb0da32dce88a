#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows build's benchmarks under 32-bit Wine in a fresh prefix.
#
#   BUILD_DIR=build-win32 scripts/win32-bench.sh [host|catalogue|...] [benchmark arguments...]
# With no name, every benchmark runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-win32}
names=()
while [ $# -gt 0 ] && [[ $1 != -* ]]; do names+=("$1"); shift; done
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/bin/zc_*_bench.exe; do
    [ -e "$exe" ] || continue
    name=$(basename "$exe" .exe); name=${name#zc_}; names+=("${name%_bench}")
  done
fi
source scripts/win32-prefix.sh
for name in "${names[@]}"; do
  echo "==== ${name}_bench"
  (cd "$build/bin" && wine "zc_${name}_bench.exe" "$@")
done
