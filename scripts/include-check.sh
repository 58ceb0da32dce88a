#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's floors see one another only through their include roots
# (src/CMakeLists.txt). A quoted include is looked up beside the including
# file first, so "../<folder>/x.h" would reach any floor past those roots:
# no source of the library or of zcctl may climb out of its folder so.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?\.\./' src tools); then
  echo "$found" >&2
  echo "include-check: an include climbs out of its folder past the floors' include roots" >&2
  exit 1
fi
echo "include-check: every include goes through an include root"
