#!/usr/bin/env bash
# Fuzz smoke: the seeds and every saved finding replayed, then each fuzz
# target for FUZZ_SECONDS (60) under AddressSanitizer and UBSan. A crash, a
# broken invariant or a hang fails the step; scripts/fuzz.sh prints the
# input so that it can be added to fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
packages=(clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

start=$SECONDS
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
echo "fuzz build, replay and smoke took $((SECONDS - start)) s"
