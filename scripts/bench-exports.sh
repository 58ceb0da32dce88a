#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The exports as a client calls them, beside GSettings/dconf: builds the
# benchmarks (Release), then runs bench/zc_exports_bench in a private D-Bus
# session with a private HOME, so that dconf's database and ours are fresh
# and nobody else's. Then the bare subkey walk of the host interface,
# which no export shows by itself. Not part of the tests.
#
#   scripts/bench-exports.sh [zc_exports_bench arguments, e.g. --benchmark_filter=Dconf]
#
# BUILD_DIR (build-release) and JOBS (all cores) steer the build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# dconf for the figures beside ours; without it those rows say why not.
# The GSettings backend is only a recommendation of dconf-service.
if ! bash scripts/install-deps.sh dconf-service dconf-gsettings-backend dconf-cli libglib2.0-dev dbus; then
  echo "bench-exports: dconf is not installed; its rows are left out" >&2
fi

build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZC_SANITIZE=
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target zc_exports_bench zc_host_bench

home=$(mktemp -d "${TMPDIR:-/tmp}/zc-bench-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/runtime"
private=(env -u DBUS_SESSION_BUS_ADDRESS -u ZC_REGISTRY_DIR HOME="$home" XDG_CONFIG_HOME="$home/.config"
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_DATA_HOME="$home/.local/share"
         XDG_RUNTIME_DIR="$home/runtime")

session=()
if command -v dbus-run-session >/dev/null; then
  session=(dbus-run-session --)
else
  echo "bench-exports: no dbus-run-session; the dconf rows are left out" >&2
fi
"${private[@]}" "${session[@]}" "$build/bench/zc_exports_bench" "$@"

echo
echo "The bare walk over 10,000 subkeys through the host interface:"
"${private[@]}" "$build/bench/zc_host_bench" --benchmark_filter='BM_SubkeyWalk/10000'
