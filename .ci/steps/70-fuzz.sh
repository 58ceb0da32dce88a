#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzz smoke: the seeds and every saved finding replayed, then each fuzz
# target for FUZZ_SECONDS (60) under AddressSanitizer and UBSan. A crash, a
# broken invariant or a hang fails the step; scripts/fuzz.sh prints the
# input so that it can be added to fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang with libFuzzer, besides what every build needs; when anything is
# missing, apt-get update runs before the install.
bash scripts/install-deps.sh clang libclang-rt-14-dev

start=$SECONDS
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
echo "fuzz build, replay and smoke took $((SECONDS - start)) s"
