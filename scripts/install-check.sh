#!/usr/bin/env bash
# Checks what the build installs, from a consumer's side.
#
#   scripts/install-check.sh prefix BUILD_DIR
#       cmake --install into a temporary prefix; checks the installed tree;
#       builds the consumers in tests/consumer against it (pkg-config and
#       find_package) and runs them.
#   scripts/install-check.sh deb BUILD_DIR [--system]
#       builds the Debian package with cpack and checks its control data and
#       contents. With --system (as root) it also installs the package with
#       apt-get, builds and runs the consumers against /usr, and checks that
#       removing and purging the package leave the machine store's directory.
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
trap 'rm -rf "$work"' EXIT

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

# Every file and link below a prefix, one relative path a line, links as
# "path -> target".
expected_tree() {
  {
    printf '%s\n' include/zurocontrol.h \
      "$libdir/libzurocontrol.so -> libzurocontrol.so.$major" \
      "$libdir/libzurocontrol.so.$major -> libzurocontrol.so.$version" \
      "$libdir/libzurocontrol.so.$version" \
      "$libdir/pkgconfig/zurocontrol.pc" \
      "$libdir/cmake/ZuroControl/ZuroControlConfig.cmake" \
      "$libdir/cmake/ZuroControl/ZuroControlConfigVersion.cmake" \
      "$libdir/cmake/ZuroControl/ZuroControlTargets.cmake" \
      "$libdir/cmake/ZuroControl/ZuroControlTargets-$(echo "$build_type" | tr '[:upper:]' '[:lower:]').cmake"
    [ ${#zcctl_files[@]} -eq 0 ] || printf '%s\n' "${zcctl_files[@]}"
  } | sort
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
  rm -rf "$work/pc" "$work/cm"
  mkdir -p "$work/pc"
  env "$@" make -s -C "$work/pc" -f "$root/tests/consumer/pkgconfig/Makefile" >/dev/null ||
    fail "the pkg-config consumer does not build"
  cmake -S "$root/tests/consumer/cmake" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Debug >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log" >&2; fail "the find_package consumer does not configure"; }
  local found
  found=$(sed -n 's/^ZuroControl_DIR:PATH=//p' "$work/cm/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/ZuroControl" ] ||
    fail "find_package took ZuroControl from '$found', not $prefix"
  cmake --build "$work/cm" >"$work/cm.log" 2>&1 ||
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
  if grep -lE 'zc_objects|zc_core|PkgConfig::|Threads::' "$prefix/$libdir/cmake/ZuroControl/"*.cmake >&2; then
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
  run_consumer "$work/pc/consumer" "$prefix/$libdir" LD_LIBRARY_PATH="$prefix/$libdir"
  # The CMake consumer finds the library through its build run path.
  run_consumer "$work/cm/consumer" "$prefix/$libdir"

  if [ -x "$prefix/bin/zcctl" ]; then
    LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/zcctl" --help >/dev/null ||
      fail "the installed zcctl --help failed"
    note "installed zcctl --help runs"
  fi
}

check_deb() {
  [ "$(cache CMAKE_INSTALL_PREFIX)" = /usr ] ||
    fail "configure $build with -DCMAKE_INSTALL_PREFIX=/usr to build the package"
  local arch deb
  arch=$(dpkg --print-architecture)
  rm -f "$build"/zurocontrol_*.deb
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$build/zurocontrol_$version-1_$arch.deb
  [ -f "$deb" ] || { cat "$work/cpack.log" >&2; fail "cpack made no $(basename "$deb")"; }
  note "built $(basename "$deb")"

  # Control data.
  dpkg-deb --field "$deb" Package Version Architecture Section Depends >"$work/fields"
  grep -qx "Package: zurocontrol" "$work/fields" || fail "wrong package name"
  grep -qx "Version: $version-1" "$work/fields" || fail "wrong version"
  grep -qx "Architecture: $arch" "$work/fields" || fail "wrong architecture"
  local depends
  depends=$(sed -n 's/^Depends: //p' "$work/fields")
  note "Depends: $depends"
  # Every library the shared object needs must come in through Depends.
  mkdir "$work/x"
  dpkg-deb -x "$deb" "$work/x"
  local lib=$work/x/usr/$libdir/libzurocontrol.so.$version needed path owner
  ldconfig -p >"$work/ldcache"
  for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v n="$needed" '$1 == n && !p { print $NF; p = 1 }' "$work/ldcache")
    [ -n "$path" ] || fail "cannot find $needed on this system"
    # dpkg knows a file by the path its package ships, which on a merged /usr
    # may be either spelling.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
      dpkg -S "${path#/usr}" 2>/dev/null) || fail "no package owns $path"
    owner=$(awk -F: 'NR == 1 { print $1 }' <<<"$owner")
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$needed comes from $owner, which Depends does not name"
  done
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort >"$work/control"
  printf '%s\n' control md5sums postinst postrm shlibs triggers >"$work/control-expected"
  compare_lists "the control archive" "$work/control-expected" "$work/control"
  mkdir "$work/ctrl"
  dpkg-deb -e "$deb" "$work/ctrl"
  grep -qx "libzurocontrol $major zurocontrol (>= $version-1)" "$work/ctrl/shlibs" ||
    fail "shlibs holds '$(cat "$work/ctrl/shlibs")'"
  grep -qx "activate-noawait ldconfig" "$work/ctrl/triggers" || fail "no ldconfig trigger"
  cmp -s "$root/packaging/postinst" "$work/ctrl/postinst" || fail "postinst is not packaging/postinst"
  [ "$(stat -c %a "$work/ctrl/postinst")" = 755 ] || fail "postinst is not executable"

  # Contents: exactly the install tree below /usr, owned by root, the
  # library and the tool stripped, and no store directory (postinst makes it).
  dpkg-deb --contents "$deb" >"$work/contents"
  awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" >&2 ||
    fail "files not owned by root"
  awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$work/contents" |
    grep -v '/$' | sed 's|^\./usr/||' | sort >"$work/actual"
  expected_tree >"$work/expected"
  compare_lists "the package" "$work/expected" "$work/actual"
  awk -v f="./usr/$libdir/libzurocontrol.so.$version" '$6 == f && $1 != "-rw-r--r--" { exit 1 }' \
    "$work/contents" || fail "the library's mode is not 0644"
  [[ $(file -b "$lib") == *", stripped"* ]] || fail "the packaged library is not stripped"
  if [ -e "$work/x/usr/bin/zcctl" ]; then
    [[ $(file -b "$work/x/usr/bin/zcctl") == *", stripped"* ]] || fail "the packaged zcctl is not stripped"
    [ "$(stat -c %a "$work/x/usr/bin/zcctl")" = 755 ] || fail "the packaged zcctl is not 0755"
  fi
  grep -qx "prefix=/usr" "$work/x/usr/$libdir/pkgconfig/zurocontrol.pc" || fail "the .pc prefix is not /usr"
  note "package contents as expected:"
  cat "$work/contents"

  [ $system -eq 1 ] || return 0
  [ "$(id -u)" -eq 0 ] || fail "--system needs root"
  check_system "$deb"
}

check_system() {
  local deb=$1 store=/var/lib/zurocontrol marker
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  [ "$(dpkg-query -W -f='${Status}' zurocontrol)" = "install ok installed" ] || fail "not installed"
  [ -d $store ] || fail "$store was not created"
  [ "$(stat -c '%a %U:%G' $store)" = "755 root:root" ] ||
    fail "$store is $(stat -c '%a %U:%G' $store), not 755 root:root"
  ldconfig -p >"$work/ldcache"
  grep -Eq "^\s+libzurocontrol\.so\.$major .*=> (/usr)?/$libdir/libzurocontrol\.so\.$major\$" "$work/ldcache" ||
    fail "ldconfig does not know libzurocontrol.so.$major"
  note "installed with apt-get: $store is 755 root:root, ldconfig knows the library"

  [ "$(pkg-config --modversion zurocontrol)" = "$version" ] || fail "pkg-config does not find the system install"
  build_consumers /usr
  run_consumer "$work/pc/consumer" "/usr/$libdir"
  run_consumer "$work/cm/consumer" "/usr/$libdir"
  if [ -x /usr/bin/zcctl ]; then
    /usr/bin/zcctl --help >/dev/null || fail "zcctl --help failed"
    note "zcctl --help runs"
  fi

  # A store left in the directory must survive remove and purge.
  marker=$(mktemp "$store/.install-check.XXXXXX")
  apt-get remove -y zurocontrol >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
  [ -d $store ] && [ -f "$marker" ] || fail "removing the package deleted $store or its contents"
  apt-get purge -y zurocontrol >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
  [ -d $store ] && [ -f "$marker" ] || fail "purging the package deleted $store or its contents"
  [[ $(dpkg-query -W -f='${Status}' zurocontrol 2>/dev/null || true) != *" installed" ]] ||
    fail "zurocontrol is still installed after purge"
  [ ! -e "/usr/$libdir/libzurocontrol.so.$version" ] || fail "purge left the library behind"
  rm -f "$marker"
  note "removed and purged: $store and its contents are still there"
}

case $mode in
  prefix) check_prefix ;;
  deb) check_deb ;;
  *) fail "unknown mode $mode" ;;
esac
