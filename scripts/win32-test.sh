#!/usr/bin/env bash
# Runs the Windows build's test suites under 32-bit Wine, headless: a fresh
# 32-bit prefix for this run and a persistent wineserver for its length.
# The suites share the one registry of the prefix (every test resets
# Software\Zuro), so they run one at a time.
#
#   BUILD_DIR=build-win32 scripts/win32-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-win32}

export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko install prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zc-wine-XXXXXX")
export WINEPREFIX

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

start=$SECONDS
# One server for every test process of the run. The prefix's system
# processes (services.exe and the like) start with the boot, here, where
# their standard streams are /dev/null: started by a test instead, they
# would inherit CTest's output pipe and keep it open, so that CTest would
# wait for them until its timeout.
wineserver -p
wineboot -i </dev/null >/dev/null 2>&1
echo "wine prefix ready in $((SECONDS - start)) s ($(wine --version))"

ctest --test-dir "$build" --output-on-failure -j 1 "$@"
