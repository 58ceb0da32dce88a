#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the screenshots of ZuroControl Settings that the AppStream metainfo
# names (docs/screenshots/filter.png and catalogue.png): the window's test,
# run as ctest runs it, writes them there instead of into the build tree.
#   scripts/settings-screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$root/build}" && pwd -P)
out=$root/docs/screenshots
mkdir -p "$out"
# The test's own command line, with the screenshots' directory changed.
ctest --test-dir "$build" -R '^settings_window$' --show-only=json-v1 >"$build/settings-window.json"
mapfile -t command < <(/usr/bin/python3 -c '
import json, sys
(test,) = json.load(open(sys.argv[1]))["tests"]
command = test["command"]
command[command.index("--screenshots") + 1] = sys.argv[2]
print("\n".join(command))
for p in test["properties"]:
    if p["name"] == "ENVIRONMENT":
        print("\n".join("ENV " + e for e in p["value"]))
    if p["name"] == "WORKING_DIRECTORY":
        print("CWD " + p["value"])
' "$build/settings-window.json" "$out")
rm -f "$build/settings-window.json"
env=()
args=()
cwd=$root
for line in "${command[@]}"; do
  case $line in
    "ENV "*) env+=("${line#ENV }") ;;
    "CWD "*) cwd=${line#CWD } ;;
    *) args+=("$line") ;;
  esac
done
(cd "$cwd" && env "${env[@]}" "${args[@]}")
ls -l "$out"
