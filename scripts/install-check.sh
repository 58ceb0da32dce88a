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
#       libzurocontrol-dev, zcctl when it is built) and checks their control
#       data and contents. With --system (as root) it also installs them with
#       apt-get, builds and runs the consumers against /usr, and checks that
#       removing and purging them leave the machine store's directory.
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
expected_tree() { { runtime_files; development_files; tools_files; } | sort; }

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

check_package() { # package name, function listing its files, control members...
  local name=$1 list=$2 deb dir
  shift 2
  deb=$build/${name}_$version-1_$arch.deb
  dir=$work/deb/$name
  mkdir -p "$dir/data" "$dir/control"
  dpkg-deb -x "$deb" "$dir/data"
  dpkg-deb -e "$deb" "$dir/control"

  [ "$(dpkg-deb --field "$deb" Package)" = "$name" ] || fail "$deb: wrong Package"
  [ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "$deb: wrong Version"
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$deb: wrong Architecture"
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
  $list | sort >"$dir/expected"
  compare_lists "$name" "$dir/expected" "$dir/actual"
  # Programs 0755, everything else (the library too) 0644.
  awk '$1 ~ /^-/ && $1 != ($6 ~ /^\.\/usr\/bin\// ? "-rwxr-xr-x" : "-rw-r--r--") { print; bad = 1 }
    END { exit bad }' "$dir/contents" >&2 || fail "$name has files of the wrong mode"

  local f
  while read -r f; do
    f=$dir/data/usr/${f%% -> *}
    [ -L "$f" ] || [[ $(file -b "$f") != ELF* ]] || {
      [[ $(file -b "$f") == *", stripped"* ]] || fail "$f is not stripped"
      check_needed "$f" "$depends"
    }
  done <"$dir/expected"
  note "$name: Depends: $depends"
  cat "$dir/contents"
}

check_deb() {
  [ "$(cache CMAKE_INSTALL_PREFIX)" = /usr ] ||
    fail "configure $build with -DCMAKE_INSTALL_PREFIX=/usr to build the packages"
  arch=$(dpkg --print-architecture)
  runtime=libzurocontrol$major
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  packages=("$runtime" libzurocontrol-dev)
  [ ${#zcctl_files[@]} -eq 0 ] || packages+=(zcctl)
  printf "%s_$version-1_$arch.deb\n" "${packages[@]}" | sort >"$work/debs-expected"
  (cd "$build" && ls -- *.deb) | sort >"$work/debs"
  compare_lists "the packages cpack made" "$work/debs-expected" "$work/debs"
  note "built $(tr '\n' ' ' <"$work/debs")"
  ldconfig -p >"$work/ldcache"

  check_package "$runtime" runtime_files postinst postrm shlibs triggers
  local ctrl=$work/deb/$runtime/control
  [ "$(cat "$ctrl/shlibs")" = "libzurocontrol $major $runtime (>= $version-1)" ] ||
    fail "shlibs holds '$(cat "$ctrl/shlibs")'"
  # dpkg reads "#" lines of a triggers file as comments (the licence line).
  [ "$(grep -v "^#" "$ctrl/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
  cmp -s "$root/packaging/postinst" "$ctrl/postinst" || fail "postinst is not packaging/postinst"
  [ "$(stat -c %a "$ctrl/postinst")" = 755 ] || fail "postinst is not executable"

  check_package libzurocontrol-dev development_files
  [[ $(dpkg-deb --field "$build/libzurocontrol-dev_$version-1_$arch.deb" Depends) == \
    *"$runtime (= $version-1)"* ]] || fail "libzurocontrol-dev does not depend on $runtime (= $version-1)"
  grep -qx "prefix=/usr" "$work/deb/libzurocontrol-dev/data/usr/$libdir/pkgconfig/zurocontrol.pc" ||
    fail "the .pc prefix is not /usr"

  if [ ${#zcctl_files[@]} -gt 0 ]; then
    check_package zcctl tools_files
    [[ $(dpkg-deb --field "$build/zcctl_$version-1_$arch.deb" Depends) == *"$runtime (= $version-1)"* ]] ||
      fail "zcctl does not depend on $runtime (= $version-1)"
  fi

  [ $system -eq 1 ] || return 0
  [ "$(id -u)" -eq 0 ] || fail "--system needs root"
  check_system
}

check_system() {
  local store=/var/lib/zurocontrol p
  export DEBIAN_FRONTEND=noninteractive
  # An empty directory left by an earlier run goes, so that the postinst has
  # to make it; one holding stores stays.
  rmdir $store 2>/dev/null || true
  apt-get install -y $(printf "$build/%s_$version-1_$arch.deb " "${packages[@]}") >"$work/apt.log" 2>&1 ||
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
  rm -f "$marker"
  marker=
  note "removed ${packages[*]}, purged ${purge[*]:-nothing}: $store and its contents are still there"
}

case $mode in
  prefix) check_prefix ;;
  deb) check_deb ;;
  *) fail "unknown mode $mode" ;;
esac
