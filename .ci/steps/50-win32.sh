#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build: zurocontrol.dll, its import library and the test suites
# cross-built for 32-bit Windows (i686 mingw-w64) and run under 32-bit Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."

start=$SECONDS
bash scripts/win32-install-deps.sh
echo "win32 toolchain and Wine ready after $((SECONDS - start)) s"

BUILD_DIR=build-win32 bash scripts/win32-build.sh
echo "win32 build done after $((SECONDS - start)) s"

BUILD_DIR=build-win32 bash scripts/win32-test.sh
echo "win32 tests done after $((SECONDS - start)) s"
