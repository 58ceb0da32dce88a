#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the Windows cross build and its Wine test run need: the i686
# mingw-w64 toolchain (posix thread variant: the win32 one has no std::thread),
# zlib for mingw, GoogleTest sources, 32-bit Wine, and a deb-src entry so the
# build can fetch the zlib (minizip) and benchmark source packages.
set -euo pipefail

packages=(cmake make ninja-build dpkg-dev xz-utils
          g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
          libz-mingw-w64-dev googletest
          wine wine32:i386)

if [ "$(id -u)" -ne 0 ]; then
  echo "Run as root (apt-get): ${packages[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# deb-src entries mirroring the configured Debian archives (same hosts,
# suites, components and keys), so that `apt-get source` reaches the same
# archive as the binary packages.
src_sources=/etc/apt/sources.list.d/zurocontrol-deb-src.sources
src_list=/etc/apt/sources.list.d/zurocontrol-deb-src.list
if ! [ -s "$src_sources" ] && ! [ -s "$src_list" ]; then
  tmp_sources=$(mktemp)
  tmp_list=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # deb822 stanzas of Debian archives that carry binary packages.
    awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /(^|\n)URIs:[^\n]*\/debian(-security)?(\/|[ \n]|$)/ {
        gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
      }' "$f" >>"$tmp_sources"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    # One-line entries, options ([signed-by=...]) kept.
    grep -E '^deb[[:space:]].*/debian(-security)?(/|[[:space:]])' "$f" \
      | sed -E 's/^deb[[:space:]]+/deb-src /' >>"$tmp_list" || true
  done
  if [ -s "$tmp_sources" ]; then install -m 0644 "$tmp_sources" "$src_sources"; fi
  if [ -s "$tmp_list" ]; then install -m 0644 "$tmp_list" "$src_list"; fi
  if ! [ -s "$tmp_sources" ] && ! [ -s "$tmp_list" ]; then
    echo "no Debian archive found in the apt sources; cannot add deb-src entries" >&2
  fi
  rm -f "$tmp_sources" "$tmp_list"
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The source index is needed even when every package is present.
if [ ${#missing[@]} -gt 0 ] || ! apt-get source --print-uris zlib >/dev/null 2>&1; then
  apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
