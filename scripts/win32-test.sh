#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows build's test suites under 32-bit Wine, headless: a fresh
# 32-bit prefix for this run and a persistent wineserver for its length.
# The suites share the one registry of the prefix (every test resets
# Software\Zuro), so they run one at a time.
#
#   BUILD_DIR=build-win32 scripts/win32-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-win32}
source scripts/win32-prefix.sh
ctest --test-dir "$build" --output-on-failure -j 1 "$@"
