#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `pip install ./python` in a fresh virtual environment, offline, and the
# installed binding run against the library of the main build.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh python3-venv python3-setuptools-whl python3-wheel-whl
bash scripts/python-venv-check.sh "${BUILD_DIR:-build}"
