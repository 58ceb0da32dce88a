#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Concurrency under ThreadSanitizer: the lifecycle, delivery and reliability
# tests (the SIGKILL crash test and the many-process stress test in their CI
# size) in a build of their own. Every process writes its reports into one
# directory, so that a race seen by a helper process that the crash test
# kills afterwards still fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
start=$SECONDS
build=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZC_SANITIZE=thread \
  -DZC_BUILD_BENCH=OFF -DZC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zc_lifecycle_tests zc_delivery_tests zc_reliability_tests zc_peer
echo "thread-sanitizer build took $((SECONDS - start)) s"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/tsan ${TSAN_OPTIONS:-}"
export ZC_CRASH_RUNS=${ZC_CRASH_RUNS:-25}
export ZC_STRESS_SECONDS=${ZC_STRESS_SECONDS:-5}
tests=$SECONDS
rc=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L '^(lifecycle|delivery|reliability)$' || rc=$?
echo "thread-sanitizer tests took $((SECONDS - tests)) s (crash runs $ZC_CRASH_RUNS, stress $ZC_STRESS_SECONDS s)"
if compgen -G "$reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$reports"/tsan* >&2
  rc=1
fi
exit "$rc"
