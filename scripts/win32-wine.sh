#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one Windows program under 32-bit Wine: CTest's cross-compiling
# emulator. The prefix (and its persistent wineserver) is prepared by
# scripts/win32-prefix.sh (through win32-test.sh), which exports WINEPREFIX.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "win32-wine.sh: WINEPREFIX is not set; run the tests through scripts/win32-test.sh" >&2
  exit 125
fi
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
