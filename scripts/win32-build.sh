#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds zurocontrol.dll, its import library, the tests and the
# benchmarks for 32-bit Windows (i686 mingw-w64). Run the tests with
# scripts/win32-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-win32}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZC_BUILD_TOOLS=OFF ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
