#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installation and packaging: a build of its own configured for /usr, an
# install into a temporary prefix with the consumers built and run against
# it, the ABI check, and the Debian packages. In CI as root the packages are
# also installed, used, removed and purged on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh dpkg-dev abigail-tools file binutils lintian

# Debian's build flags, hardening included, as a Debian package build has
# them; CMake has no CPPFLAGS, so they go with the compiler flags.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build=${PKG_BUILD_DIR:-build-pkgdeb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZC_BUILD_TESTS=OFF -DZC_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$build" -j "$(nproc)"

bash scripts/install-check.sh prefix "$build"
bash scripts/abi-check.sh "$build"
system=()
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  system=(--system)
fi
bash scripts/install-check.sh deb "$build" "${system[@]}"
