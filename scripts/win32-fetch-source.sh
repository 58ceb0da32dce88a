#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches and unpacks a Debian source package with `apt-get source`, for the
# pieces of the Windows cross build that Debian ships no mingw build of
# (minizip from zlib, Google Benchmark). Prints the unpacked directory.
#
#   win32-fetch-source.sh PACKAGE DESTINATION
#
# The candidate version is tried first, then every other version the source
# indices list, newest first: an archive may list a version (a security
# update, say) whose files it does not serve.
set -euo pipefail
package=$1
destination=$2

existing=$(find "$destination" -mindepth 1 -maxdepth 1 -type d -name "${package}-*" 2>/dev/null | sort | tail -n 1 || true)
if [ -n "$existing" ] && [ -e "$existing/.zc-complete" ]; then
  echo "$existing"
  exit 0
fi

mkdir -p "$destination"
work=$(mktemp -d "$destination/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT

versions=$(apt-cache showsrc --only-source "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -V -r)
if [ -z "$versions" ]; then
  echo "no source package '$package' in the apt source indices (a deb-src entry and apt-get update are needed: scripts/win32-install-deps.sh)" >&2
  exit 1
fi

fetched=
for wanted in "$package" $(printf "$package=%s " $versions); do
  rm -rf "${work:?}"/*
  if (cd "$work" && apt-get source --only-source -q "$wanted" >"$work.log" 2>&1); then
    fetched=$wanted
    break
  fi
done
rm -f "$work.log"
if [ -z "$fetched" ]; then
  echo "apt-get source $package failed for every listed version" >&2
  exit 1
fi

unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$unpacked" ] || { echo "apt-get source $fetched unpacked nothing" >&2; exit 1; }
name=$(basename "$unpacked")
rm -rf "${destination:?}/$name"
mv "$unpacked" "$destination/$name"
echo "$fetched" >"$destination/$name/.zc-complete"
echo "$destination/$name"
