#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Python binding as a Python user would, `pip install ./python`
# into a fresh virtual environment of Debian's python3, without a network:
# the build's requirements (setuptools, wheel) come from the wheels Debian
# ships in /usr/share/python-wheels (python3-setuptools-whl,
# python3-wheel-whl). Then imports it and runs it against the library of a
# build.
#
#   scripts/python-venv-check.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:?usage: python-venv-check.sh BUILD_DIR}" && pwd -P)

fail() { echo "python-venv-check: FAIL: $*" >&2; exit 1; }
note() { echo "python-venv-check: $*"; }

library=$(find "$build" -name libzurocontrol.so.1 -not -path '*/_CPack_Packages/*' -print -quit)
[ -n "$library" ] || fail "libzurocontrol.so.1 is not built in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of what the build reads (python/ and the header beside it), so
# that pip's in-tree build leaves nothing in the source tree.
mkdir "$work/src" "$work/cwd" "$work/registry"
cp -r "$root/python" "$root/include" "$work/src/"

/usr/bin/python3 -m venv "$work/venv"
(cd "$work/src" && "$work/venv/bin/pip" install --no-index --find-links /usr/share/python-wheels \
  --quiet ./python) || fail "pip install ./python failed"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
for f in __init__.py _status_table.py py.typed; do
  [ -f "$site/zurocontrol/$f" ] || fail "the installed package has no $f"
done
note "pip installed $("$work/venv/bin/pip" list 2>/dev/null | awk '$1 == "zurocontrol"') into $site"

cd "$work/cwd"
out=$(env -u ZC_LIB "$work/venv/bin/python" -c 'import zurocontrol; print(zurocontrol.__file__)') ||
  fail "python3 -c 'import zurocontrol' failed"
[ "$out" = "$site/zurocontrol/__init__.py" ] || fail "zurocontrol was imported from $out"
note "python3 -c 'import zurocontrol' imports $out"
out=$(ZC_LIB=$library ZC_REGISTRY_DIR=$work/registry "$work/venv/bin/python" -c '
import zurocontrol
with zurocontrol.Library() as library:
    print(zurocontrol.interface_version(), library.set("room", 2), library.room)') ||
  fail "the binding does not run against $library"
[ "$out" = "(1, 0) SetResult.CHANGED 2" ] || fail "the binding printed '$out'"
note "the venv's binding runs against $library: $out"
