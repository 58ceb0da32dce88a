#!/usr/bin/env bash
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
# suites and components), so `apt-get source` reaches the same archive.
src_list=/etc/apt/sources.list.d/zurocontrol-deb-src.sources
if ! [ -s "$src_list" ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    # deb822 stanzas: keep those of Debian archives carrying binary packages.
    awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /(^|\n)URIs:[^\n]*\/debian(-security)?\/?([ \n]|$)/ {
        gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
      }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb[[:space:]].*/debian(-security)?/?[[:space:]]' "$f" \
      | sed -E 's/^deb[[:space:]]/deb-src /' \
      | awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
               for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }' >>"$tmp" || true
  done
  if [ -s "$tmp" ]; then
    install -m 0644 "$tmp" "$src_list"
  else
    echo "no Debian archive found in the apt sources; cannot add deb-src" >&2
  fi
  rm -f "$tmp"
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
