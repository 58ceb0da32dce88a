#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds the shared library to its binary interface.
#
#   scripts/abi-check.sh [BUILD_DIR]            check (BUILD_DIR defaults to build)
#   scripts/abi-check.sh --update [BUILD_DIR]   check, then record the baseline
#                                               of the built version
#
# The library must be built with debug information (RelWithDebInfo).
#
# Rules, against the newest baseline abi/zurocontrol-MAJOR.MINOR.xml:
# - the dynamic symbols are exactly the functions declared ZC_API in
#   include/zurocontrol.h, and the SONAME is libzurocontrol.so.MAJOR;
# - an unchanged interface passes at any version;
# - added exports, and nothing else, need a higher MAJOR.MINOR than the
#   baseline's;
# - a removed export, or a changed one (its parameters, its return type, the
#   types they reach), needs a higher MAJOR, which changes the SONAME.
# A version allowed to change the interface passes and asks for its baseline
# to be recorded with --update; a baseline once recorded is not rewritten
# unless the interface it describes is unchanged (a newer abidw, say).
# Macros and enumerators of the header are not part of the binary interface
# as abidw sees it and are not checked here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)

fail() { echo "abi-check: FAIL: $*" >&2; exit 1; }
note() { echo "abi-check: $*"; }

update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
build=${1:-${BUILD_DIR:-$root/build}}
[ -d "$build" ] || fail "no build directory $build"
build=$(cd "$build" && pwd -P)
cd "$root"

for tool in abidw abidiff nm readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian: abigail-tools, binutils)"
done

# The dev link names the library of the current configuration even when an
# older version's file is still lying in the build tree.
link=$(find "$build" -name libzurocontrol.so -not -path '*/_CPack_Packages/*' -print -quit)
[ -n "$link" ] || fail "no libzurocontrol.so under $build"
lib=$(readlink -f "$link")
version=${lib##*/libzurocontrol.so.}
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "cannot read the version from $lib"
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}
note "library $(basename "$lib"), interface version $major.$minor"

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzurocontrol.so.$major" ] ||
  fail "SONAME is '$soname', expected libzurocontrol.so.$major"
[[ $(readelf -S "$lib") == *.debug_info* ]] || fail "$lib has no debug information"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. Exactly the header's functions leave the library.
sed -n 's/^ZC_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) *(.*/\1/p' include/zurocontrol.h |
  sort -u >"$work/header"
[ -s "$work/header" ] || fail "found no ZC_API declarations in include/zurocontrol.h"
nm -D --defined-only --format=posix "$lib" | awk '{ print $1, $2 }' | sort >"$work/dynsym"
awk '$2 != "T" { print }' "$work/dynsym" >"$work/not-text"
awk '{ print $1 }' "$work/dynsym" >"$work/exported"
if [ -s "$work/not-text" ] || ! cmp -s "$work/header" "$work/exported"; then
  echo "exported but not declared in include/zurocontrol.h:" >&2
  comm -13 "$work/header" "$work/exported" | sed 's/^/  /' >&2
  echo "declared but not exported:" >&2
  comm -23 "$work/header" "$work/exported" | sed 's/^/  /' >&2
  echo "exported symbols that are not functions:" >&2
  sed 's/^/  /' "$work/not-text" >&2
  fail "the exported symbols are not the public interface"
fi
note "exports: the $(wc -l <"$work/header") functions of include/zurocontrol.h, nothing else"

# 2. The binary interface against the newest baseline. Build paths are cut
# from the translation-unit names so the baseline does not depend on where
# the tree was checked out.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --no-architecture \
  --no-parameter-names --exported-interfaces-only --drop-undefined-syms \
  --headers-dir "$root/include" --drop-private-types --type-id-style hash "$lib" |
  sed "s|path='$root/|path='|" >"$work/current.xml"

baseline=$(find abi -maxdepth 1 -name 'zurocontrol-*.*.xml' 2>/dev/null | sort -V | tail -n 1 || true)
target=abi/zurocontrol-$major.$minor.xml
if [ -z "$baseline" ]; then
  [ $update -eq 1 ] || fail "no baseline in abi/; record one with: scripts/abi-check.sh --update $build"
  mkdir -p abi
  cp "$work/current.xml" "$target"
  note "recorded $target"
  exit 0
fi
base_version=${baseline#abi/zurocontrol-}
base_version=${base_version%.xml}
base_major=${base_version%%.*}
base_minor=${base_version#*.}
note "baseline $baseline"

if ((major < base_major || (major == base_major && minor < base_minor))); then
  fail "version $major.$minor is older than the baseline $base_version"
fi
raised_major=$((major > base_major))
raised=$((major > base_major || minor > base_minor))

# Symbol sets, read directly: the plainest statement of what was added or
# removed, whatever abidiff makes of the types.
grep -o "<elf-symbol name='[^']*'" "$baseline" | sed "s/.*name='//; s/'$//" | sort -u >"$work/base-syms"
comm -13 "$work/base-syms" "$work/exported" >"$work/added"
comm -23 "$work/base-syms" "$work/exported" >"$work/removed"

set +e
abidiff --stat "$baseline" "$work/current.xml" >"$work/stat" 2>&1
rc=$?
set -e
if ((rc & 3)); then
  cat "$work/stat" >&2
  fail "abidiff could not compare (exit $rc)"
fi
# "Functions changes summary: 0 Removed, 1 Changed, 0 Added function", and the
# same for variables and for symbols without debug information.
read -r removed changed added < <(awk '/summary:/ {
    if (match($0, /[0-9]+ Removed/)) r += substr($0, RSTART, RLENGTH) + 0
    if (match($0, /[0-9]+ Changed/)) c += substr($0, RSTART, RLENGTH) + 0
    if (match($0, /[0-9]+ Added/)) a += substr($0, RSTART, RLENGTH) + 0
  } END { print r + 0, c + 0, a + 0 }' "$work/stat")

if ((rc == 0)) && [ ! -s "$work/added" ] && [ ! -s "$work/removed" ]; then
  note "interface unchanged since $base_version"
  if [ $update -eq 1 ]; then
    cp "$work/current.xml" "$target"
    note "recorded $target"
  fi
  exit 0
fi

report() {
  abidiff "$baseline" "$work/current.xml" >&2 || true
  [ -s "$work/added" ] && { echo "exports added:" >&2; sed 's/^/  /' "$work/added" >&2; }
  [ -s "$work/removed" ] && { echo "exports removed:" >&2; sed 's/^/  /' "$work/removed" >&2; }
  return 0
}

# Anything abidiff flags that is not a pure addition counts as a break: it
# does not yet tell a harmless type change from a harmful one.
if ((rc & 8)) || ((removed > 0 || changed > 0)) || [ -s "$work/removed" ] ||
  { ((rc & 4)) && ((added == 0)) && [ ! -s "$work/added" ]; }; then
  if ((!raised_major)); then
    report
    fail "the interface changed incompatibly since $base_version: raise the major version (and with it the SONAME)"
  fi
  kind="incompatible change, new major version $major"
else
  if ((!raised)); then
    report
    fail "exports were added since $base_version: raise the minor version"
  fi
  kind="compatible addition, new version $major.$minor"
fi

if [ $update -eq 1 ]; then
  cp "$work/current.xml" "$target"
  note "$kind: recorded $target"
else
  note "$kind: record its baseline with: scripts/abi-check.sh --update $build"
fi
