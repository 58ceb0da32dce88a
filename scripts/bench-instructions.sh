#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per call of the exports that bench/zc_exports_bench times,
# counted by callgrind: unlike the wall clock of a shared machine, the same
# from run to run, so that a change can be weighed by itself. Each export is
# counted inside its own benchmark, on a fresh store with a private HOME.
# Not part of the tests.
#
#   scripts/bench-instructions.sh [zc_exports_bench binary]
#
# BUILD_DIR (build-release) and JOBS (all cores) steer the build, which is
# skipped when a binary is given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh valgrind
bench=${1:-}
if [ -z "$bench" ]; then
  build=${BUILD_DIR:-build-release}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZC_SANITIZE= >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target zc_exports_bench >/dev/null
  bench=$build/bench/zc_exports_bench
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-instructions.XXXXXX")
trap 'rm -rf "$work"' EXIT

# export, the benchmark it is counted in
rows=("FilterGetRoomID BM_FilterGetRoomID$"
      "FilterSetRoomID BM_FilterSetRoomID_Changing"
      "FilterSetEffectID BM_FilterSetEffectID_Unchanged"
      "FilterIsValid BM_FilterIsValid$"
      "UninstallFiltersByClass BM_CatalogueWalk")
echo "| export | calls counted | instructions per call |"
echo "|---|---|---|"
for row in "${rows[@]}"; do
  read -r export filter <<<"$row"
  home=$work/$export
  mkdir -p "$home"
  HOME=$home ZC_REGISTRY_DIR=$home/registry valgrind --tool=callgrind --callgrind-out-file="$home/out" \
    --toggle-collect="$export" "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.01 >/dev/null 2>&1
  # Everything collected is inside the export. Its body (src/exports.cpp)
  # calls each of its callees once, so the most calls any callee has from
  # it are the export's calls.
  callgrind_annotate --tree=caller "$home/out" | python3 -c '
import re, sys
name = sys.argv[1]
total = calls = 0
for line in sys.stdin:
    if "PROGRAM TOTALS" in line:
        total = int(line.split()[0].replace(",", ""))
    m = re.search(r"< \S*:" + re.escape(name) + r" \(([0-9,]+)x\)", line)
    if m:
        calls = max(calls, int(m.group(1).replace(",", "")))
print("| %s | %d | %s |" % (name, calls, format(total // calls, ",") if calls else "not counted"))
' "$export"
done
