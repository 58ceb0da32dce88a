#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the build installs, from a consumer's side.
#
#   scripts/install-check.sh prefix BUILD_DIR
#       cmake --install into a temporary prefix; checks the installed tree;
#       builds the consumers in tests/consumer against it (pkg-config and
#       find_package) and runs them.
#   scripts/install-check.sh deb BUILD_DIR [--system]
#       builds the Debian packages with cpack (libzurocontrol<MAJOR>,
#       libzurocontrol-dev, zcctl, python3-zurocontrol, zurocontrol-lv2,
#       zurocontrol-sink and zurocontrol-settings when they are built), checks their control data
#       and contents, and runs lintian on every package cpack made: no tag may
#       be left but overridden ones. With --system (as root) it also installs
#       them with apt-get, builds and runs the consumers against /usr, checks
#       that lv2ls lists the installed plugin and that installing the sink
#       enables nothing, and checks that removing and
#       purging them leave the machine store's directory with a store in it,
#       and that purging takes it away when it is empty; and that filter
#       packages built by zcctl deb (lintian clean) installed and removed with
#       apt-get bring their entries into the machine catalogue for every user
#       and take them away, a broken .zcf in one reported by the trigger.
#
# BUILD_DIR must be built already; the deb mode wants it configured with
# CMAKE_INSTALL_PREFIX=/usr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)

mode=${1:?usage: install-check.sh prefix|deb BUILD_DIR [--system]}
build=$(cd "${2:?usage: install-check.sh prefix|deb BUILD_DIR [--system]}" && pwd -P)
system=0
[ "${3:-}" = --system ] && system=1

fail() { echo "install-check: FAIL: $*" >&2; exit 1; }
note() { echo "install-check: $*"; }

work=$(mktemp -d)
marker=
trap 'rm -rf "$work"; [ -z "$marker" ] || rm -f "$marker"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
build_type=$(cache CMAKE_BUILD_TYPE)
[ -n "$libdir" ] || fail "$build is not a configured build tree"
link=$(find "$build" -name libzurocontrol.so -not -path '*/_CPack_Packages/*' -print -quit)
[ -n "$link" ] || fail "libzurocontrol.so is not built in $build"
real=$(basename "$(readlink -f "$link")")
version=${real#libzurocontrol.so.}
major=${version%%.*}
note "version $version, libdir $libdir"

# What tools/zcctl provides decides what must be installed for it (the same
# places cmake/Install.cmake looks).
zcctl_files=()
if [ -x "$build/tools/zcctl/zcctl" ]; then
  zcctl_files+=(bin/zcctl)
  if [ -e "$build/tools/zcctl/zcctl.1" ] || [ -e "$root/tools/zcctl/zcctl.1" ]; then
    zcctl_files+=(share/man/man1/zcctl.1.gz)
  fi
  if [ -e "$build/tools/zcctl/zcctl.bash" ] || [ -e "$root/tools/zcctl/zcctl.bash" ]; then
    zcctl_files+=(share/bash-completion/completions/zcctl)
  fi
fi
# The helper polkit runs as root for the settings application ships with
# zcctl: it is the one architecture-dependent package the application needs.
admin=libexec/zurocontrol/zurocontrol-admin
[ ! -x "$build/tools/admin/zurocontrol-admin" ] || zcctl_files+=("$admin")

# The Python binding, when it is built: its modules, the status table
# generated from the header, and the typing marker.
python_files=()
if [ -d "$build/python/zurocontrol" ]; then
  python_dir=$(cache ZC_PYTHON_INSTALL_DIR)
  for f in "$root"/python/zurocontrol/*.py _status_table.py py.typed; do
    python_files+=("$python_dir/zurocontrol/$(basename "$f")")
  done
fi

# The engine's bundle, when it is built.
lv2_files=()
if [ -e "$build/lv2/zurocontrol.lv2/zurocontrol.so" ]; then
  for f in manifest.ttl zurocontrol.ttl zurocontrol.so; do lv2_files+=("$libdir/lv2/zurocontrol.lv2/$f"); done
fi

# The sink, when it is built: the program, its user unit, its manual page.
sink_files=()
if [ -x "$build/tools/sink/zurocontrol-sink" ]; then
  sink_files+=(bin/zurocontrol-sink lib/systemd/user/zurocontrol-sink.service share/man/man1/zurocontrol-sink.1.gz)
fi

# ZuroControl Settings, when it is built: the launcher, its modules, the
# files a desktop reads (entry, metainfo, icon), the polkit action and the
# manual page.
settings_files=()
settings_id=org.zurocontrol.Settings
if [ -f "$build/apps/settings/zurocontrol-settings.1.gz" ]; then
  python_dir=$(cache ZC_PYTHON_INSTALL_DIR)
  settings_files+=(bin/zurocontrol-settings share/man/man1/zurocontrol-settings.1.gz
    "share/applications/$settings_id.desktop" "share/metainfo/$settings_id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$settings_id.svg" "share/polkit-1/actions/$settings_id.policy")
  for f in "$root"/apps/settings/zurocontrol_settings/*.py; do
    settings_files+=("$python_dir/zurocontrol_settings/$(basename "$f")")
  done
fi

# The files and links of each package, relative to the prefix, links as
# "path -> target". A prefix install holds all of them.
runtime_files() {
  printf '%s\n' "$libdir/libzurocontrol.so.$major -> libzurocontrol.so.$version" \
    "$libdir/libzurocontrol.so.$version"
}
development_files() {
  printf '%s\n' include/zurocontrol.h \
    "$libdir/libzurocontrol.so -> libzurocontrol.so.$major" \
    "$libdir/pkgconfig/zurocontrol.pc" \
    "$libdir/cmake/ZuroControl/ZuroControlConfig.cmake" \
    "$libdir/cmake/ZuroControl/ZuroControlConfigVersion.cmake" \
    "$libdir/cmake/ZuroControl/ZuroControlTargets.cmake" \
    "$libdir/cmake/ZuroControl/ZuroControlTargets-$(echo "$build_type" | tr '[:upper:]' '[:lower:]').cmake"
}
tools_files() {
  [ ${#zcctl_files[@]} -eq 0 ] || printf '%s\n' "${zcctl_files[@]}"
}
# What cmake/DebianPackageFiles.cmake adds to every package (not to a prefix
# install).
debian_files() { # package name
  printf '%s\n' "share/doc/$1/copyright" "share/doc/$1/changelog.Debian.gz"
  if grep -qs '^[^#]*[a-z]' "$root/packaging/lintian-overrides" "$root/packaging/$1.lintian-overrides"; then
    echo "share/lintian/overrides/$1"
  fi
}
python_files() {
  [ ${#python_files[@]} -eq 0 ] || printf '%s\n' "${python_files[@]}"
}
settings_files() {
  [ ${#settings_files[@]} -eq 0 ] || printf '%s\n' "${settings_files[@]}"
}
lv2_files() {
  [ ${#lv2_files[@]} -eq 0 ] || printf '%s\n' "${lv2_files[@]}"
}
sink_files() {
  [ ${#sink_files[@]} -eq 0 ] || printf '%s\n' "${sink_files[@]}"
}
expected_tree() { { runtime_files; development_files; tools_files; python_files; lv2_files; sink_files; settings_files; } | sort; }

# The binding as a program would use it, with Debian's python3: an empty
# working directory and a private store. Prints where the module and the
# library came from, the interface version and the catalogue's size.
run_python() { # extra env...
  local run
  run=$(mktemp -d "$work/py.XXXX")
  mkdir "$run/cwd" "$run/registry"
  (cd "$run/cwd" && env "$@" ZC_REGISTRY_DIR="$run/registry" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import os, zurocontrol
with zurocontrol.Library() as library:
    library.room = 2
    lib = [l.split()[-1] for l in open("/proc/self/maps") if "libzurocontrol.so" in l][0]
    print(os.path.dirname(zurocontrol.__file__), os.path.realpath(lib),
          zurocontrol.interface_version(), len(zurocontrol.list_catalogue()), library.room)') ||
    fail "the Python binding does not run"
}

compare_lists() { # what, expected file, actual file
  if ! cmp -s "$2" "$3"; then
    echo "missing from $1:" >&2
    comm -23 "$2" "$3" | sed 's/^/  /' >&2
    echo "not expected in $1:" >&2
    comm -13 "$2" "$3" | sed 's/^/  /' >&2
    fail "$1 does not hold what it should"
  fi
}

# Runs a consumer as a program of a user would: an empty working directory
# (a start scans it for packages) and a private store.
run_consumer() { # binary, directory the library must come from, extra env...
  local binary=$1 from=$2 run
  shift 2
  run=$(mktemp -d "$work/run.XXXX")
  mkdir "$run/cwd" "$run/registry"
  local needed
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(libzurocontrol[^]]*\)\]/\1/p')
  [ "$needed" = "libzurocontrol.so.$major" ] ||
    fail "$binary needs '$needed', not the SONAME libzurocontrol.so.$major"
  local resolved
  resolved=$(cd "$run/cwd" && env "$@" ldd "$binary" | sed -n 's/.*libzurocontrol\.so\.[0-9]* => \([^ ]*\).*/\1/p')
  [ -n "$resolved" ] && [ "$(readlink -f "$(dirname "$resolved")")" = "$(readlink -f "$from")" ] ||
    fail "$binary loads '$resolved', not the library in $from"
  local out
  if ! out=$(cd "$run/cwd" && env "$@" ZC_REGISTRY_DIR="$run/registry" "$binary" 2>&1); then
    echo "$out" >&2
    fail "$binary failed"
  fi
  [ "$out" = "zurocontrol interface 1.0" ] || fail "$binary printed '$out'"
  [ -z "$(ls -A "$run/cwd")" ] || fail "$binary left files in its working directory"
  note "$(basename "$(dirname "$binary")") consumer: $out (library from $resolved)"
}

build_consumers() { # prefix the consumers must find; extra env for pkg-config...
  local prefix=$1
  shift
  rm -rf "$work/pkgconfig" "$work/cmake"
  mkdir -p "$work/pkgconfig"
  env "$@" make -s -C "$work/pkgconfig" -f "$root/tests/consumer/pkgconfig/Makefile" >/dev/null ||
    fail "the pkg-config consumer does not build"
  cmake -S "$root/tests/consumer/cmake" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Debug >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log" >&2; fail "the find_package consumer does not configure"; }
  local found
  found=$(sed -n 's/^ZuroControl_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/ZuroControl" ] ||
    fail "find_package took ZuroControl from '$found', not $prefix"
  cmake --build "$work/cmake" >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log" >&2; fail "the find_package consumer does not build"; }
  # SameMajorVersion: the next major version must be refused.
  if cmake -S "$root/tests/consumer/cmake" -B "$work/cm2" -DCMAKE_PREFIX_PATH="$prefix" \
    -DZC_REQUIRE_VERSION=$((major + 1)).0 >"$work/cm2.log" 2>&1; then
    fail "find_package(ZuroControl $((major + 1)).0) accepted version $version"
  fi
  grep -q "compatible with requested version" "$work/cm2.log" ||
    { cat "$work/cm2.log" >&2; fail "find_package(ZuroControl $((major + 1)).0) failed for another reason"; }
}

check_prefix() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

  (cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | while read -r f; do
    if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
  done) | sort >"$work/actual"
  expected_tree >"$work/expected"
  compare_lists "the installed prefix" "$work/expected" "$work/actual"
  cmp -s "$root/include/zurocontrol.h" "$prefix/include/zurocontrol.h" || fail "the installed header differs"
  local lib=$prefix/$libdir/libzurocontrol.so.$version
  if readelf -d "$lib" | grep -E 'RPATH|RUNPATH' >&2; then fail "the installed library carries a run path"; fi
  # The text files must be relocatable: no build or source path inside.
  if grep -rlE "$build|$root" "$prefix/include" "$prefix/$libdir/pkgconfig" "$prefix/$libdir/cmake" >&2; then
    fail "installed files name the build or source tree"
  fi
  if grep -lE 'zc_library|zc_exports|zc_core|zc_platform|PkgConfig::|Threads::' "$prefix/$libdir/cmake/ZuroControl/"*.cmake >&2; then
    fail "the exported CMake target drags internal targets along"
  fi
  note "installed tree: $(wc -l <"$work/actual") files and links, as expected"

  local pcpath=$prefix/$libdir/pkgconfig
  [ "$(PKG_CONFIG_PATH=$pcpath pkg-config --modversion zurocontrol)" = "$version" ] ||
    fail "pkg-config does not report version $version"
  local flags
  flags=$(PKG_CONFIG_PATH=$pcpath pkg-config --cflags --libs zurocontrol)
  flags=${flags%% }
  [ "$flags" = "-I$prefix/include -L$prefix/$libdir -lzurocontrol" ] || fail "pkg-config gives '$flags'"

  build_consumers "$prefix" PKG_CONFIG_PATH="$pcpath"
  run_consumer "$work/pkgconfig/consumer" "$prefix/$libdir" LD_LIBRARY_PATH="$prefix/$libdir"
  # The CMake consumer finds the library through its build run path.
  run_consumer "$work/cmake/consumer" "$prefix/$libdir"

  if [ -x "$prefix/bin/zcctl" ]; then
    LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/zcctl" --help >/dev/null ||
      fail "the installed zcctl --help failed"
    note "installed zcctl --help runs"
  fi

  if [ ${#python_files[@]} -gt 0 ] && [ -x "$prefix/bin/zcctl" ]; then
    local out
    out=$(run_python PYTHONPATH="$prefix/$python_dir" ZC_LIB="$prefix/$libdir/libzurocontrol.so.$major" \
      ZC_ZCCTL="$prefix/bin/zcctl" LD_LIBRARY_PATH="$prefix/$libdir")
    [ "$out" = "$prefix/$python_dir/zurocontrol $prefix/$libdir/libzurocontrol.so.$version (1, 0) 0 2" ] ||
      fail "the installed Python binding printed '$out'"
    note "installed Python binding runs: $out"
  fi
  if [ ${#settings_files[@]} -gt 0 ]; then
    PYTHONPATH="$prefix/$python_dir" /usr/bin/python3 -c 'import zurocontrol_settings.viewmodel' ||
      fail "the installed settings application's modules do not import"
    note "installed zurocontrol_settings imports"
  fi
}

# Checks that every library an ELF file of a package needs comes in through
# the package's Depends (or is the package itself).
check_needed() { # ELF file, Depends field
  local elf=$1 depends=$2 needed path owner
  for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    if [ "$needed" = "libzurocontrol.so.$major" ]; then
      owner=$runtime
    else
      path=$(awk -v n="$needed" '$1 == n && !p { print $NF; p = 1 }' "$work/ldcache")
      [ -n "$path" ] || fail "cannot find $needed on this system"
      # dpkg knows a file by the path its package ships, which on a merged
      # /usr may be either spelling.
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
        dpkg -S "${path#/usr}" 2>/dev/null) || fail "no package owns $path"
      owner=$(awk -F: 'NR == 1 { print $1 }' <<<"$owner")
    fi
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$(basename "$elf") needs $needed from $owner, which Depends does not name"
  done
}

# Architecture of a package: the Python ones' is "all".
package_arch() { [[ $1 == python3-* || $1 == zurocontrol-settings ]] && echo all || echo "$arch"; }
deb_file() { echo "$build/${1}_$version-1_$(package_arch "$1").deb"; }

check_package() { # package name, function listing its files, control members...
  local name=$1 list=$2 deb dir
  shift 2
  deb=$(deb_file "$name")
  dir=$work/deb/$name
  mkdir -p "$dir/data" "$dir/control"
  dpkg-deb -x "$deb" "$dir/data"
  dpkg-deb -e "$deb" "$dir/control"

  [ "$(dpkg-deb --field "$deb" Package)" = "$name" ] || fail "$deb: wrong Package"
  [ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "$deb: wrong Version"
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$(package_arch "$name")" ] || fail "$deb: wrong Architecture"
  [ "$(dpkg-deb --field "$deb" Maintainer)" = "$maintainer" ] ||
    fail "$deb: Maintainer is '$(dpkg-deb --field "$deb" Maintainer)', not ZC_PACKAGE_MAINTAINER's '$maintainer'"
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)

  dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort >"$dir/members"
  printf '%s\n' control md5sums "$@" | sort >"$dir/members-expected"
  compare_lists "the control archive of $name" "$dir/members-expected" "$dir/members"

  # Contents: exactly its part of the install tree below /usr, owned by
  # root; no store directory (postinst makes it).
  dpkg-deb --contents "$deb" >"$dir/contents"
  awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$dir/contents" >&2 ||
    fail "$name has files not owned by root"
  awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$dir/contents" |
    grep -v '/$' | sed 's|^\./usr/||' | sort >"$dir/actual"
  { $list; debian_files "$name"; } | sort >"$dir/expected"
  compare_lists "$name" "$dir/expected" "$dir/actual"
  # Programs 0755, everything else (the library too) 0644.
  awk '$1 ~ /^-/ && $1 != ($6 ~ /^\.\/usr\/(bin|libexec)\// ? "-rwxr-xr-x" : "-rw-r--r--") { print; bad = 1 }
    END { exit bad }' "$dir/contents" >&2 || fail "$name has files of the wrong mode"

  local f
  while read -r f; do
    f=$dir/data/usr/${f%% -> *}
    [ -L "$f" ] || [[ $(file -b "$f") != ELF* ]] || {
      [[ $(file -b "$f") == *", stripped"* ]] || fail "$f is not stripped"
      check_needed "$f" "$depends"
    }
  done <"$dir/expected"
  check_debian_files "$name"
  note "$name: Depends: $depends"
  cat "$dir/contents"
}

# The copyright file is the DEP-5 form of LICENSE; the changelog is
# packaging/changelog.
check_debian_files() { # package name
  local doc=$work/deb/$1/data/usr/share/doc/$1
  local copyright=$doc/copyright
  [ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$1: the copyright file is not machine-readable (DEP-5)"
  local holder
  holder=$(sed -n 's/^Copyright (c) //p' "$root/LICENSE")
  grep -qx "Copyright: $holder" "$copyright" || fail "$1: the copyright file does not name '$holder'"
  [ "$(grep -c '^License: MIT$' "$copyright")" = 2 ] ||
    fail "$1: the copyright file does not license every file under MIT and give its text"
  diff <(sed '1,/^Copyright (c) /d' "$root/LICENSE" | sed '/./,$!d') \
    <(awk 'text { sub(/^ /, ""); sub(/^\.$/, ""); print } /^License: MIT$/ && ++n == 2 { text = 1 }' "$copyright") >&2 ||
    fail "$1: the licence text in the copyright file is not LICENSE's"
  gzip -dc "$doc/changelog.Debian.gz" | cmp -s - "$root/packaging/changelog" ||
    fail "$1: changelog.Debian.gz is not packaging/changelog"
}

# lintian on the packages given (every package cpack made, or the filter
# packages zcctl deb made): tags at every level are shown, and any that is
# not overridden fails.
run_lintian() { # .deb files...
  command -v lintian >/dev/null || fail "lintian is missing (Debian: lintian)"
  local debs=("$@")
  # As root lintian says it would rather not be; that line is all it prints
  # to stderr then.
  lintian --no-cfg --ignore-lintian-env --display-info --pedantic --display-experimental \
    --show-overrides --tag-display-limit 0 --fail-on none "${debs[@]}" >"$work/lintian" 2>"$work/lintian.err" ||
    { cat "$work/lintian" "$work/lintian.err" >&2; fail "lintian could not check the packages"; }
  grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
  note "lintian $(lintian --print-version) on ${debs[*]##*/}:"
  sed 's/^/  /' "$work/lintian"
  if grep -Eq '^[EWIPX]: ' "$work/lintian"; then
    fail "lintian tags left: fix them (or, for an informational tag that does not apply, override it in packaging/<package>.lintian-overrides under a one-line reason)"
  fi
  note "lintian: no tag left on ${#debs[@]} packages (O: lines are overrides, N: their reasons)"
}

# Filter packages as Debian packages, built by the zcctl of the build from
# the sample packages: one of studio.zcf, and one that ships a broken .zcf
# beside headphones.zcf (which zcctl deb refuses without --force).
filter_maintainer="ZuroControl <no-reply@zurocontrol.example>"
check_filter_debs() {
  local zcctl=$build/tools/zcctl/zcctl samples=$build/examples/packages
  filters=$work/filters
  mkdir -p "$filters"
  printf 'not a zip archive' >"$work/broken.zcf"
  "$zcctl" deb "$filters" "$samples/studio.zcf" --name zurocontrol-filters-check --version 1.0-1 \
    --maintainer "$filter_maintainer" >"$work/deb.log" 2>&1 || { cat "$work/deb.log" >&2; fail "zcctl deb failed"; }
  if "$zcctl" deb "$filters" "$work/broken.zcf" "$samples/headphones.zcf" --name zurocontrol-filters-mixed \
    --version 2 --maintainer "$filter_maintainer" >"$work/deb.log" 2>&1; then
    fail "zcctl deb shipped a broken package without --force"
  fi
  "$zcctl" deb "$filters" "$work/broken.zcf" "$samples/headphones.zcf" --name zurocontrol-filters-mixed \
    --version 2 --maintainer "$filter_maintainer" --force >"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log" >&2; fail "zcctl deb --force failed"; }
  local deb name
  for name in check_1.0-1 mixed_2; do
    deb=$filters/zurocontrol-filters-${name}_all.deb
    [ -f "$deb" ] || fail "zcctl deb did not write $deb"
    [ "$(dpkg-deb --field "$deb" Architecture)" = all ] || fail "$deb is not Architecture all"
    [ "$(dpkg-deb --field "$deb" Depends)" = "zcctl (>= $version)" ] ||
      fail "$deb depends on '$(dpkg-deb --field "$deb" Depends)', not zcctl (>= $version)"
    [ "$(dpkg-deb --field "$deb" Maintainer)" = "$filter_maintainer" ] || fail "$deb: wrong Maintainer"
    dpkg-deb --contents "$deb" | awk '$2 != "root/root" || ($1 ~ /^-/ && $1 != "-rw-r--r--") ||
      ($1 ~ /^d/ && $1 != "drwxr-xr-x") { print; bad = 1 } END { exit bad }' >&2 ||
      fail "$deb has files of the wrong owner or mode"
  done
  [ "$(dpkg-deb --contents "$filters/zurocontrol-filters-check_1.0-1_all.deb" | awk '$6 ~ /\.zcf$/ { print $6 }')" = \
    ./usr/share/zurocontrol/filters/check/studio.zcf ] || fail "the filter package does not hold studio.zcf where zcctl sync looks"
  note "zcctl deb built $(cd "$filters" && echo *.deb)"
  run_lintian "$filters"/*.deb
}

check_deb() {
  [ "$(cache CMAKE_INSTALL_PREFIX)" = /usr ] ||
    fail "configure $build with -DCMAKE_INSTALL_PREFIX=/usr to build the packages"
  arch=$(dpkg --print-architecture)
  runtime=libzurocontrol$major
  maintainer=$(cache ZC_PACKAGE_MAINTAINER)
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  packages=("$runtime" libzurocontrol-dev)
  [ ${#zcctl_files[@]} -eq 0 ] || packages+=(zcctl)
  [ ${#python_files[@]} -eq 0 ] || packages+=(python3-zurocontrol)
  [ ${#lv2_files[@]} -eq 0 ] || packages+=(zurocontrol-lv2)
  [ ${#sink_files[@]} -eq 0 ] || packages+=(zurocontrol-sink)
  [ ${#settings_files[@]} -eq 0 ] || packages+=(zurocontrol-settings)
  for p in "${packages[@]}"; do basename "$(deb_file "$p")"; done | sort >"$work/debs-expected"
  (cd "$build" && ls -- *.deb) | sort >"$work/debs"
  compare_lists "the packages cpack made" "$work/debs-expected" "$work/debs"
  note "built $(tr '\n' ' ' <"$work/debs")"
  ldconfig -p >"$work/ldcache"

  check_package "$runtime" runtime_files postinst postrm shlibs symbols triggers
  local ctrl=$work/deb/$runtime/control
  [ "$(cat "$ctrl/shlibs")" = "libzurocontrol $major $runtime (>= $version-1)" ] ||
    fail "shlibs holds '$(cat "$ctrl/shlibs")'"
  # dpkg reads "#" lines of a triggers file as comments (the licence line).
  [ "$(grep -v "^#" "$ctrl/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
  local script
  for script in postinst postrm; do
    cmp -s "$root/packaging/$script" "$ctrl/$script" || fail "$script is not packaging/$script"
    [ "$(stat -c %a "$ctrl/$script")" = 755 ] || fail "$script is not executable"
  done
  # The symbols file lists exactly what the library exports.
  dpkg-gensymbols -c4 -p"$runtime" -v"$version-1" -P"$work/deb/$runtime/data" -I"$ctrl/symbols" \
    -O"$work/symbols" >"$work/symbols.log" 2>&1 ||
    { cat "$work/symbols.log" >&2; fail "the symbols file does not match the library's exports"; }
  note "symbols: $(grep -c '@Base' "$ctrl/symbols") exports, as the library has them"

  check_package libzurocontrol-dev development_files
  [[ $(dpkg-deb --field "$build/libzurocontrol-dev_$version-1_$arch.deb" Depends) == \
    *"$runtime (= $version-1)"* ]] || fail "libzurocontrol-dev does not depend on $runtime (= $version-1)"
  grep -qx "prefix=/usr" "$work/deb/libzurocontrol-dev/data/usr/$libdir/pkgconfig/zurocontrol.pc" ||
    fail "the .pc prefix is not /usr"

  if [ ${#zcctl_files[@]} -gt 0 ]; then
    check_package zcctl tools_files postinst triggers
    [[ $(dpkg-deb --field "$build/zcctl_$version-1_$arch.deb" Depends) == *"$runtime (= $version-1)"* ]] ||
      fail "zcctl does not depend on $runtime (= $version-1)"
    ctrl=$work/deb/zcctl/control
    [ "$(grep -v "^#" "$ctrl/triggers")" = "interest-noawait /usr/share/zurocontrol/filters" ] ||
      fail "zcctl has no trigger on /usr/share/zurocontrol/filters"
    cmp -s "$root/packaging/zcctl/postinst" "$ctrl/postinst" || fail "the postinst of zcctl is not packaging/zcctl/postinst"
    [ "$(stat -c %a "$ctrl/postinst")" = 755 ] || fail "the postinst of zcctl is not executable"
  fi
  if [ ${#lv2_files[@]} -gt 0 ]; then
    check_package zurocontrol-lv2 lv2_files
    [[ $(dpkg-deb --field "$(deb_file zurocontrol-lv2)" Depends) == *"$runtime (= $version-1)"* ]] ||
      fail "zurocontrol-lv2 does not depend on $runtime (= $version-1)"
  fi
  if [ ${#sink_files[@]} -gt 0 ]; then
    check_package zurocontrol-sink sink_files
    local depends
    depends=$(dpkg-deb --field "$(deb_file zurocontrol-sink)" Depends)
    for p in "zurocontrol-lv2 (= $version-1)" "zcctl (= $version-1)" pipewire libpipewire-0.3-modules; do
      [[ ", $depends," == *", $p,"* ]] || fail "zurocontrol-sink does not depend on $p"
    done
    # The unit starts the installed program, after PipeWire and with it.
    local unit=$work/deb/zurocontrol-sink/data/usr/lib/systemd/user/zurocontrol-sink.service
    for line in "ExecStart=/usr/bin/zurocontrol-sink" "After=pipewire.service" "BindsTo=pipewire.service" \
      "WantedBy=pipewire.service"; do
      grep -qx "$line" "$unit" || fail "the unit of zurocontrol-sink has no line $line"
    done
    if [ ${#settings_files[@]} -gt 0 ]; then
      [ "$(dpkg-deb --field "$(deb_file zurocontrol-settings)" Recommends)" = zurocontrol-sink ] ||
        fail "zurocontrol-settings does not recommend zurocontrol-sink"
    fi
  fi
  run_lintian "$build"/*.deb
  [ ${#zcctl_files[@]} -eq 0 ] || check_filter_debs

  if [ ${#python_files[@]} -gt 0 ]; then
    check_package python3-zurocontrol python_files postinst prerm
    local depends
    depends=$(dpkg-deb --field "$(deb_file python3-zurocontrol)" Depends)
    for p in "python3:any" "$runtime (= $version-1)" "zcctl (= $version-1)"; do
      [[ ", $depends," == *", $p,"* ]] || fail "python3-zurocontrol does not depend on $p"
    done
    for f in postinst prerm; do
      cmp -s "$root/packaging/python3-zurocontrol/$f" "$work/deb/python3-zurocontrol/control/$f" ||
        fail "the $f of python3-zurocontrol is not packaging/python3-zurocontrol/$f"
    done
  fi

  if [ ${#settings_files[@]} -gt 0 ]; then
    check_package zurocontrol-settings settings_files postinst prerm
    local depends
    depends=$(dpkg-deb --field "$(deb_file zurocontrol-settings)" Depends)
    for p in "python3:any" "python3-zurocontrol (= $version-1)" "zcctl (= $version-1)" "gir1.2-adw-1 (>= 1.2)" pkexec \
        python3-numpy python3-gi-cairo; do
      [[ ", $depends," == *", $p,"* ]] || fail "zurocontrol-settings does not depend on $p"
    done
    for f in postinst prerm; do
      cmp -s "$root/packaging/zurocontrol-settings/$f" "$work/deb/zurocontrol-settings/control/$f" ||
        fail "the $f of zurocontrol-settings is not packaging/zurocontrol-settings/$f"
    done
    # polkit lets pkexec run the helper of the zcctl package, and nothing
    # else, asking each time.
    bash "$root/apps/settings/validate.sh" "$work/deb/zurocontrol-settings/data/usr/share/applications/$settings_id.desktop" \
      "$work/deb/zurocontrol-settings/data/usr/share/metainfo/$settings_id.metainfo.xml" \
      "$work/deb/zurocontrol-settings/data/usr/share/polkit-1/actions/$settings_id.policy" "/usr/$admin" >&2 ||
      fail "the desktop files or the polkit action of zurocontrol-settings are not valid"
  fi

  [ $system -eq 1 ] || return 0
  [ "$(id -u)" -eq 0 ] || fail "--system needs root"
  check_system
}

# The catalogue entries of packages below /usr/share/zurocontrol/filters as
# an unprivileged user reads them (nobody, with a home of its own here):
# "KEY PACKAGE" lines, sorted.
filter_entries() {
  local home=$work/nobody
  # nobody passes through the work directory to a home of its own.
  chmod 711 "$work"
  mkdir -p "$home"
  chown nobody "$home"
  (cd / && runuser -u nobody -- env HOME="$home" XDG_STATE_HOME="$home/state" /usr/bin/zcctl list --json) |
    /usr/bin/python3 -c '
import json, sys
for e in json.load(sys.stdin)["entries"]:
    path = e["values"].get("ZCFPath", "")
    if path.startswith("/usr/share/zurocontrol/filters/"):
        print(e["key"], path)' | sort
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "zcctl list as nobody failed"
}

apt_get() { # apt-get arguments...
  apt-get "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get $* failed"; }
}

# nobody's catalogue holds COUNT entries of PACKAGE below the filters'
# folder and no other (none when PACKAGE is empty); entries keeps them.
expect_filter_entries() { # count, package, when
  entries=$(filter_entries) || fail "zcctl list as nobody failed"
  local held=
  [ -z "$entries" ] || held=$(awk '{ print $2 }' <<<"$entries" | uniq -c | awk '{ print $1, $2 }')
  [ "$held" = "${2:+$1 $2}" ] || fail "$3, nobody's catalogue holds '$entries', not $1 entries ${2:+of $2}"
}

# apt installs and removes the filter packages; zcctl's trigger keeps the
# machine catalogue in step, for every user.
check_filter_debs_system() {
  local was_empty=0 entries first
  [ -n "$(ls -A $store)" ] || was_empty=1
  local check=$filters/zurocontrol-filters-check_1.0-1_all.deb studio=/usr/share/zurocontrol/filters/check/studio.zcf
  expect_filter_entries 0 "" "before any filter package is installed"
  apt_get install -y "$check"
  expect_filter_entries 2 "$studio" "after apt-get install"
  note "apt-get install zurocontrol-filters-check: nobody sees the 2 entries of $studio"
  first=$entries
  apt_get install -y --reinstall "$check"
  expect_filter_entries 2 "$studio" "after apt-get install --reinstall"
  [ "$entries" = "$first" ] || fail "reinstalling changed the entries from '$first' to '$entries'"
  note "apt-get install --reinstall: the same entries"
  apt_get remove -y zurocontrol-filters-check
  expect_filter_entries 0 "" "after apt-get remove"
  note "apt-get remove: its entries are gone"

  apt_get install -y "$filters/zurocontrol-filters-mixed_2_all.deb"
  expect_filter_entries 2 /usr/share/zurocontrol/filters/mixed/headphones.zcf "beside a broken .zcf"
  grep -q "zcctl: sync: /usr/share/zurocontrol/filters/mixed/broken.zcf not installed: StatusPackageOpenFailed (30)" \
    "$work/apt.log" || { cat "$work/apt.log" >&2; fail "the trigger did not report the broken .zcf"; }
  note "the trigger reports the broken .zcf of zurocontrol-filters-mixed and installs its headphones.zcf"
  apt_get remove -y zurocontrol-filters-mixed
  expect_filter_entries 0 "" "after apt-get remove"
  # The machine store the triggers wrote goes again when there was none, so
  # that what follows sees the directory as it was.
  [ $was_empty -eq 0 ] || find $store -mindepth 1 -delete
}

check_system() {
  local store=/var/lib/zurocontrol p
  export DEBIAN_FRONTEND=noninteractive
  # An empty directory left by an earlier run goes, so that the postinst has
  # to make it; one holding stores stays.
  rmdir $store 2>/dev/null || true
  apt-get install -y $(for p in "${packages[@]}"; do deb_file "$p"; done) >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p is not installed"
  done
  [ -d $store ] || fail "$store was not created"
  [ "$(stat -c '%a %U:%G' $store)" = "755 root:root" ] ||
    fail "$store is $(stat -c '%a %U:%G' $store), not 755 root:root"
  ldconfig -p >"$work/ldcache"
  grep -Eq "^\s+libzurocontrol\.so\.$major .*=> (/usr)?/$libdir/libzurocontrol\.so\.$major\$" "$work/ldcache" ||
    fail "ldconfig does not know libzurocontrol.so.$major"
  note "installed ${packages[*]} with apt-get: $store is 755 root:root, ldconfig knows the library"

  [ "$(pkg-config --modversion zurocontrol)" = "$version" ] || fail "pkg-config does not find the system install"
  build_consumers /usr
  run_consumer "$work/pkgconfig/consumer" "/usr/$libdir"
  run_consumer "$work/cmake/consumer" "/usr/$libdir"
  if [ -x /usr/bin/zcctl ]; then
    /usr/bin/zcctl --help >/dev/null || fail "zcctl --help failed"
    note "zcctl --help runs"
  fi
  if [ ${#lv2_files[@]} -gt 0 ]; then
    # Found where hosts look by default, with no LV2_PATH.
    command -v lv2ls >/dev/null || fail "lv2ls is missing (Debian: lilv-utils)"
    (unset LV2_PATH; lv2ls) | grep -qx urn:zurocontrol:convolver || fail "lv2ls does not list the installed plugin"
    local bundle
    bundle=$(unset LV2_PATH; lv2info urn:zurocontrol:convolver | sed -n 's/^[[:space:]]*Bundle:[[:space:]]*//p')
    [ "$bundle" = "file:///usr/$libdir/lv2/zurocontrol.lv2/" ] || fail "lv2info finds the plugin in '$bundle'"
    note "lv2ls lists urn:zurocontrol:convolver, installed in $bundle"
  fi
  if [ ${#sink_files[@]} -gt 0 ]; then
    # Installed, it is off: no unit of any user or of the machine wants it.
    [ -f /usr/lib/systemd/user/zurocontrol-sink.service ] || fail "the sink's user unit is not installed"
    local wants
    wants=$(find /etc/systemd /usr/lib/systemd -name zurocontrol-sink.service -path '*.wants/*' 2>/dev/null)
    [ -z "$wants" ] || fail "installing zurocontrol-sink enabled it: $wants"
    /usr/bin/zurocontrol-sink --help >/dev/null || fail "zurocontrol-sink --help failed"
    note "zurocontrol-sink is installed and enabled nowhere"
  fi
  local pydir=/usr/$python_dir/zurocontrol
  if [ ${#python_files[@]} -gt 0 ]; then
    # By its SONAME through ld.so's cache, and zcctl from PATH.
    local out
    out=$(run_python)
    [ "$out" = "$pydir $(readlink -f "/usr/$libdir/libzurocontrol.so.$major") (1, 0) 0 2" ] ||
      fail "the installed Python binding printed '$out'"
    compgen -G "$pydir/__pycache__/library.cpython-*.pyc" >/dev/null || fail "postinst did not byte-compile $pydir"
    note "python3 -c 'import zurocontrol' runs: $out; byte-compiled by postinst"
  fi
  local appdir=/usr/$python_dir/zurocontrol_settings
  if [ ${#settings_files[@]} -gt 0 ]; then
    (cd "$work" && /usr/bin/python3 -c 'import zurocontrol_settings.viewmodel') ||
      fail "the installed settings application does not import"
    compgen -G "$appdir/__pycache__/viewmodel.cpython-*.pyc" >/dev/null || fail "postinst did not byte-compile $appdir"
    desktop-file-validate "/usr/share/applications/$settings_id.desktop" ||
      fail "the installed desktop entry is not valid"
    note "zurocontrol-settings imports, byte-compiled by postinst; its desktop entry is valid"
  fi

  [ ${#zcctl_files[@]} -eq 0 ] || check_filter_debs_system

  # A store left in the directory must survive remove and purge.
  marker=$(mktemp "$store/.install-check.XXXXXX")
  apt-get remove -y "${packages[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
  [ -d $store ] && [ -f "$marker" ] || fail "removing the packages deleted $store or its contents"
  # Packages without maintainer scripts or conffiles are gone already; the
  # others wait in config-files state for the purge.
  local purge=()
  for p in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != *" config-files" ]] || purge+=("$p")
  done
  if [ ${#purge[@]} -gt 0 ]; then
    apt-get purge -y "${purge[@]}" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
  fi
  [ -d $store ] && [ -f "$marker" ] || fail "purging the packages deleted $store or its contents"
  for p in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != *" installed" ]] ||
      fail "$p is still installed after purge"
  done
  [ ! -e "/usr/$libdir/libzurocontrol.so.$version" ] || fail "purge left the library behind"
  [ ${#python_files[@]} -eq 0 ] || [ ! -e "$pydir" ] || fail "removing python3-zurocontrol left $pydir behind"
  [ ${#lv2_files[@]} -eq 0 ] || [ ! -e "/usr/$libdir/lv2/zurocontrol.lv2" ] ||
    fail "removing zurocontrol-lv2 left its bundle behind"
  [ ${#settings_files[@]} -eq 0 ] || [ ! -e "$appdir" ] || fail "removing zurocontrol-settings left $appdir behind"
  [ ${#sink_files[@]} -eq 0 ] || [ ! -e /usr/lib/systemd/user/zurocontrol-sink.service ] ||
    fail "removing zurocontrol-sink left its unit behind"
  rm -f "$marker"
  marker=
  note "removed ${packages[*]}, purged ${purge[*]:-nothing}: $store and its contents are still there"

  # Empty, the directory goes with the purge of the package that made it.
  # A store this machine's users already keep there is theirs: then the
  # directory is not empty, and this step cannot be shown here.
  if [ -n "$(ls -A $store 2>/dev/null)" ]; then
    note "$store holds a store of this machine's users: purging an empty one is not checked here"
    return 0
  fi
  dpkg -i "$build/${runtime}_$version-1_$arch.deb" >"$work/apt.log" 2>&1 &&
    dpkg --purge "$runtime" >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "installing and purging $runtime alone failed"; }
  [ ! -e $store ] || fail "purging $runtime left the empty $store behind"
  note "installed and purged $runtime alone: the empty $store went with it"
}

case $mode in
  prefix) check_prefix ;;
  deb) check_deb ;;
  *) fail "unknown mode $mode" ;;
esac
