#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, and any more
# named as arguments (the extra CI steps name theirs). As root it runs
# apt-get; otherwise it prints the line to run.
set -euo pipefail
packages=(cmake g++ pkg-config make zlib1g-dev libminizip-dev libsqlite3-dev sqlite3
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          python3 python3-pytest python3-pytest-forked python3-mypy
          libzita-convolver-dev libfftw3-dev libsndfile1-dev libsamplerate0-dev lv2-dev liblilv-dev
          lilv-utils sordi pipewire pipewire-bin libpipewire-0.3-modules libpipewire-0.3-dev wireplumber
          # ZuroControl Settings, and its tests: a private X server and
          # D-Bus session, the accessibility bus the labels are read from,
          # the desktop files' validators, pkexec.
          python3-gi gir1.2-gtk-4.0 gir1.2-adw-1 librsvg2-common gir1.2-atspi-2.0 at-spi2-core
          xvfb xauth dbus-daemon desktop-file-utils appstream pkexec polkitd libxml2-utils
          # zcctl plot and the response views: the computation and its drawing.
          python3-numpy python3-matplotlib python3-gi-cairo "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
