#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop entry and the AppStream metainfo as a software centre reads
# them: desktop-file-validate says nothing at all, and appstreamcli finds no
# issue but the pedantic note that the component ID has capitals, which is
# the application ID itself.
set -euo pipefail
desktop=${1:?usage: validate.sh DESKTOP_FILE METAINFO_FILE}
metainfo=${2:?usage: validate.sh DESKTOP_FILE METAINFO_FILE}

out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "desktop-file-validate: $out"; exit 1; }
echo "desktop-file-validate $desktop: clean"

out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
issues=$(grep -E '^[EWIP]: ' <<<"$out" | grep -v ' cid-contains-uppercase-letter ' || true)
[ -z "$issues" ] || { echo "appstreamcli: issues left: $issues"; exit 1; }
