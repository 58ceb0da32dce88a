# SPDX-License-Identifier: MIT
"""Finding libzurocontrol: ZC_LIB, the SONAME, and the errors when it is
not there. Each case is a fresh interpreter, since a process loads the
library once."""

import ctypes.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

PROBE = """
import zurocontrol
try:
    with zurocontrol.Library() as library:
        print("loaded", zurocontrol.interface_version(), library.room)
except zurocontrol.LibraryNotFoundError as error:
    assert isinstance(error, OSError)
    print("error", *error.tried, error, sep=" | ")
"""


def probe(**env: str) -> str:
    environment = {k: v for k, v in os.environ.items() if k not in ("ZC_LIB", "LD_LIBRARY_PATH")}
    environment.update(env)
    done = subprocess.run([sys.executable, "-c", PROBE], env=environment, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def built_library() -> Path:
    path = os.environ.get("ZC_LIB")
    if not path:
        pytest.skip("ZC_LIB does not name the built library")
    return Path(path)


def test_zc_lib_names_the_library():
    assert probe(ZC_LIB=str(built_library())) == "loaded (1, 0) 1"


def test_the_soname_is_found_by_the_dynamic_loader():
    library = built_library()
    assert library.name == "libzurocontrol.so.1"
    assert probe(LD_LIBRARY_PATH=str(library.parent)) == "loaded (1, 0) 1"


@pytest.mark.parametrize("make, says", [
    (lambda d: d / "missing.so.1", "No such file"),
    (lambda d: (d / "text.so.1", (d / "text.so.1").write_text("not a library\n" * 100))[0], "invalid ELF header"),
])
def test_a_missing_library_names_what_was_tried(tmp_path, make, says):
    path = make(tmp_path)
    out = probe(ZC_LIB=str(path))
    assert out.startswith(f"error | ZC_LIB={path} | cannot load the ZuroControl library: tried ZC_LIB={path}: ")
    assert says in out and "ZC_LIB must name libzurocontrol.so.1" in out


def test_another_library_is_not_taken_for_it():
    other = ctypes.util.find_library("m")
    out = probe(ZC_LIB=other)
    assert out == (f"error | ZC_LIB={other} | {other} is not the ZuroControl library: it has no ZCInitialise "
                   f"(tried ZC_LIB={other}); ZC_LIB must name libzurocontrol.so.1 (or unset it to load the "
                   "installed library)")


def test_without_zc_lib_the_soname_is_what_was_tried():
    out = probe()
    if out.startswith("loaded"):
        pytest.skip("libzurocontrol.so.1 is installed on this machine")
    assert out.startswith("error | libzurocontrol.so.1 by its SONAME (the dynamic loader's search path) | "
                          "cannot load the ZuroControl library: tried libzurocontrol.so.1 by its SONAME")
    assert out.endswith("install the libzurocontrol1 package, or set ZC_LIB to the library's path")


def test_import_needs_no_library(tmp_path):
    code = "import zurocontrol; print(zurocontrol.Status.StatusOk.name, zurocontrol.__version__)"
    environment = dict(os.environ, ZC_LIB=str(tmp_path / "missing.so.1"))
    done = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                          timeout=60, check=True)
    assert done.stdout.split() == ["StatusOk", "1.1.0"]
