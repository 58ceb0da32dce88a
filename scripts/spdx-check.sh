#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, header, script and build file of ours names its licence in
# its first lines. Data (filter taps, descriptions, fuzz seeds, the ABI
# baseline) and prose (the Debian changelog too, whose format has no room
# for the line) are not checked.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard)
else
  mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o -type f -print | sed 's|^\./||')
fi

ours() {
  case "$1" in
    fuzz/regressions/*|*.md|*.taps|*.zuf|*.txt.in|packaging/changelog) return 1 ;;
    */CMakeLists.txt|CMakeLists.txt) return 0 ;;
    *.txt|*.xml|*.json|*.png|*.svg|*.gitkeep|.gitignore|LICENSE) return 1 ;;
    *.c|*.cc|*.cpp|*.h|*.hpp|*.sh|*.cmake|*.in|*.py|*.toml|*.ttl|*.map|*.def|*.dict|*.conf) return 0 ;;
    */Makefile|Makefile|.ci/run|packaging/*) return 0 ;;
  esac
  return 1
}

missing=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  ours "$f" || continue
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX-License-Identifier: MIT line at the top: $f" >&2
    missing=$((missing + 1))
  fi
done
if [ "$missing" -ne 0 ]; then
  echo "spdx-check: $missing file(s) without a licence line" >&2
  exit 1
fi
echo "spdx-check: every file names its licence"
