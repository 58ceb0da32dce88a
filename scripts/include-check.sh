#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's floors see one another only through their include roots
# (src/CMakeLists.txt). A quoted include is looked up beside the including
# file first, so "../<folder>/x.h" would reach any floor past those roots:
# no source of the library, of zcctl or of the engine may climb out of its
# folder so.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?\.\./' src tools engine); then
  echo "$found" >&2
  echo "include-check: an include climbs out of its folder past the floors' include roots" >&2
  exit 1
fi
echo "include-check: every include goes through an include root"
# The engine's signal path and its link to the library know nothing of the
# plugin standard they are played through; the signal path nothing of the
# library.
if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]lv2/' engine/dsp engine/link); then
  echo "$found" >&2
  echo "include-check: engine/dsp or engine/link includes an LV2 header" >&2
  exit 1
fi
if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]zurocontrol\.h[">]' engine/dsp); then
  echo "$found" >&2
  echo "include-check: engine/dsp includes the library's header" >&2
  exit 1
fi
echo "include-check: the engine's signal path and link include no LV2 header"
