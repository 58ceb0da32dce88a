#!/usr/bin/env bash
# Installation and packaging: a build of its own configured for /usr, an
# install into a temporary prefix with the consumers built and run against
# it, the ABI check, and the Debian packages. In CI as root the packages are
# also installed, used, removed and purged on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
packages=(dpkg-dev abigail-tools file binutils)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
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

build=${PKG_BUILD_DIR:-build-pkgdeb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZC_BUILD_TESTS=OFF -DZC_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

bash scripts/install-check.sh prefix "$build"
bash scripts/abi-check.sh "$build"
system=()
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  system=(--system)
fi
bash scripts/install-check.sh deb "$build" "${system[@]}"
