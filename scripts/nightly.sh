#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long runs, too long for every CI run:
# - every fuzz target for NIGHTLY_FUZZ_SECONDS (1800) x FUZZ_FORK (2)
#   processes, keeping the corpus grown by earlier nights;
# - the SIGKILL crash test with NIGHTLY_CRASH_RUNS (300) kills in a release
#   build and NIGHTLY_TSAN_CRASH_RUNS (200) under ThreadSanitizer;
# - the many-process stress test for NIGHTLY_STRESS_SECONDS (60) in both, and
#   once more with twice the processes and threads.
# Each part runs even when an earlier one failed; the script fails if any
# did. ZC_RELIABILITY_SEED replays the seed a failing test printed.
set -uo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${NIGHTLY_FUZZ_SECONDS:-1800}
crash_runs=${NIGHTLY_CRASH_RUNS:-300}
tsan_crash_runs=${NIGHTLY_TSAN_CRASH_RUNS:-200}
stress_seconds=${NIGHTLY_STRESS_SECONDS:-60}
release=${NIGHTLY_BUILD_DIR:-build-nightly}
tsan=${NIGHTLY_TSAN_BUILD_DIR:-build-nightly-tsan}

failed=()
part() {
  local name=$1
  shift
  local start=$SECONDS
  echo "==== $name ($(date -u +%H:%M:%S))"
  if "$@"; then
    echo "==== $name passed in $((SECONDS - start)) s"
  else
    echo "==== $name FAILED after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}

build() {
  local dir=$1
  shift
  bash scripts/install-deps.sh &&
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZC_BUILD_BENCH=OFF -DZC_BUILD_TOOLS=OFF "$@" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" --target zc_reliability_tests zc_peer
}

# The reliability program run directly, not through ctest, whose per-test
# time limit is sized for CI.
reliability() {
  local dir=$1 filter=$2
  shift 2
  env "$@" "$dir/tests/zc_reliability_tests" --gtest_filter="$filter" --gtest_brief=1
}

part "fuzz ${fuzz_seconds} s per target" \
  env FUZZ_FORK="${FUZZ_FORK:-2}" FUZZ_KEEP_CORPUS=1 bash scripts/fuzz.sh "$fuzz_seconds"

part "release build" build "$release"
part "crash test, $crash_runs kills" reliability "$release" 'CrashSafety.*' ZC_CRASH_RUNS="$crash_runs"
part "stress test, $stress_seconds s" reliability "$release" 'Stress.*' ZC_STRESS_SECONDS="$stress_seconds"
part "stress test, 16 processes x 4 threads" reliability "$release" 'Stress.*' \
  ZC_STRESS_SECONDS="$stress_seconds" ZC_STRESS_PROCESSES=16 ZC_STRESS_THREADS=4

part "thread-sanitizer build" build "$tsan" -DZC_SANITIZE=thread
part "crash test under ThreadSanitizer, $tsan_crash_runs kills" reliability "$tsan" 'CrashSafety.*' \
  ZC_CRASH_RUNS="$tsan_crash_runs" TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}"
part "stress test under ThreadSanitizer, $stress_seconds s" reliability "$tsan" 'Stress.*' \
  ZC_STRESS_SECONDS="$stress_seconds" TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}"

if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all nightly runs passed"
