#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installation and packaging: a build of its own configured for /usr, an
# install into a temporary prefix with the consumers built and run against
# it, the ABI check, and the Debian packages. In CI as root the packages are
# also installed, used, removed and purged on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh dpkg-dev abigail-tools file binutils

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
