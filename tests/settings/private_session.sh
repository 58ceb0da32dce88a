#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a D-Bus session and X server of its own, with a runtime
# directory of its own: the accessibility bus publishes its address there
# (or in ~/.cache without one), where another session would find and take it.
set -euo pipefail
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
dbus-run-session -- xvfb-run -a "$@"
