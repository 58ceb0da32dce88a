#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per call of the exports that bench/zc_exports_bench times,
# counted by callgrind: unlike the wall clock of a shared machine, the same
# from run to run, so that a change can be weighed by itself. Each export is
# counted inside its own benchmark, on a fresh store with a private HOME.
# Then the engine's convolver per period (bench/zc_engine_bench --periods),
# where the engine is built. Not part of the tests.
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
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target zc_engine_bench >/dev/null 2>&1 || true
  bench=$build/bench/zc_exports_bench
fi
engine_bench=$(dirname "$bench")/zc_engine_bench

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

[ -x "$engine_bench" ] || exit 0
# The convolver alone: stereo responses, periods of the quantum's length,
# the first 400 (the head settling, a tail stage's first runs) not counted.
echo
echo "| convolver, stereo | periods counted | instructions per period |"
echo "|---|---|---|"
for taps in 4096 65536; do
  for quantum in 256 1024; do
    out=$work/engine-$taps-$quantum
    counted=2000
    for periods in 400 $((400 + counted)); do
      valgrind --tool=callgrind --callgrind-out-file="$out-$periods" --toggle-collect='zc::engine::Convolver::Process*' \
        "$engine_bench" --periods "$taps" "$quantum" "$periods" >/dev/null 2>&1
    done
    first=$(callgrind_annotate "$out-400" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    all=$(callgrind_annotate "$out-$((400 + counted))" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    echo "| $taps taps, q $quantum | $counted | $(( (all - first) / counted )) |"
  done
done
