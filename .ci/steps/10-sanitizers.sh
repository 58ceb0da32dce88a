#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tests again under AddressSanitizer + UBSan.
set -euo pipefail
BUILD_DIR=build-asan CMAKE_ARGS="-DZC_SANITIZE=address -DZC_BUILD_BENCH=OFF" bash scripts/test.sh
