#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and UBSan),
# replays the seeds and every saved finding, then runs each target for a
# bounded time, all targets at once. A crash, a sanitizer report, a broken
# invariant, a hang or a runaway allocation fails the run; the input that
# did it is printed (base64, for CI logs) and copied into
# fuzz/regressions/<target>/, to be committed so that the replay keeps it.
#
# usage: scripts/fuzz.sh [seconds per target] [target...]
# environment:
#   BUILD_DIR          build directory (build-fuzz)
#   FUZZ_FORK          processes per target (1); CPU time = seconds x FUZZ_FORK
#   FUZZ_KEEP_CORPUS   1 keeps the corpus grown by earlier runs (0)
#   FUZZ_SAVE_FINDINGS 0 leaves fuzz/regressions alone (1)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(package_reader package_members description wave runtime_files sink_graph)
build=${BUILD_DIR:-build-fuzz}
fork=${FUZZ_FORK:-1}
keep=${FUZZ_KEEP_CORPUS:-0}
save=${FUZZ_SAVE_FINDINGS:-1}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZC_BUILD_FUZZ=ON -DZC_SANITIZE=address -DZC_BUILD_TESTS=OFF -DZC_BUILD_BENCH=OFF -DZC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zc_fuzz_corpus $(printf 'zc_fuzz_%s ' "${targets[@]}")

echo "== replay of the seeds and saved findings"
ctest --test-dir "$build/fuzz" --output-on-failure -L fuzz -R "$(IFS='|'; echo "${targets[*]}")"

# The words of each target's input; import --append reads packages as the
# package reader does.
dictionary() { case $1 in package_members) echo package_reader ;; *) echo "$1" ;; esac; }

run_target() {
  local target=$1 work=$build/fuzz/run/$1
  mkdir -p "$work/corpus"
  rm -rf "$work/artifacts" && mkdir -p "$work/artifacts"
  [ "$keep" = 1 ] || find "$work/corpus" -type f -delete
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1
              -dict="fuzz/$(dictionary "$target").dict" -artifact_prefix="$work/artifacts/")
  case $target in package_reader | wave) args+=(-max_len=16384) ;; esac
  [ "$fork" -gt 1 ] && args+=(-fork="$fork")
  # The first directory receives what the run finds; the others only seed it.
  "$build/fuzz/zc_fuzz_$target" "${args[@]}" "$work/corpus" "$build/fuzz/seeds/$target" \
    "fuzz/regressions/$target" >"$work/log" 2>&1
}

declare -A pids
start=$SECONDS
for t in "${targets[@]}"; do
  run_target "$t" &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  rc=0
  wait "${pids[$t]}" || rc=$?
  work=$build/fuzz/run/$t
  # Single process: libFuzzer's final statistics. Fork mode: its last status line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$work/log" | tail -1)
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/artifacts" -type f | wc -l)
  echo "== $t: ${execs:-?} executions in ${seconds} s x $fork process(es), corpus $corpus inputs, exit $rc, findings $findings"
  if [ "$rc" -ne 0 ] || [ "$findings" -gt 0 ]; then
    failed=1
    grep -E -A40 'ERROR: |invariant broken|deadly signal|Test unit written' "$work/log" | head -120 || tail -60 "$work/log"
    for f in "$work"/artifacts/*; do
      [ -f "$f" ] || continue
      echo "-- finding $(basename "$f") (base64):"
      base64 -w0 "$f"; echo
      [ "$save" = 1 ] && cp "$f" "fuzz/regressions/$t/"
    done
  fi
done
echo "== fuzzing took $((SECONDS - start)) s"
if [ "$failed" -ne 0 ]; then
  [ "$save" = 1 ] && echo "findings copied into fuzz/regressions/: fix them and commit the inputs" >&2
  exit 1
fi
