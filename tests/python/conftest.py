# SPDX-License-Identifier: MIT
"""Fixtures of the binding's tests.

The library picks its store from ZC_REGISTRY_DIR once per process, so every
test runs in a process of its own (pytest-forked), with a fresh private
store and an empty working directory (a start scans it for packages).
"""

import os
import struct
import subprocess
import zipfile
from pathlib import Path
from typing import Dict, Optional

import pytest
import pytest_forked  # noqa: F401  (every test must fork: see above)

import zurocontrol
from waves import PCM, fmt_chunk, riff

ZCCTL = os.environ.get("ZC_ZCCTL")
needs_zcctl = pytest.mark.skipif(not ZCCTL, reason="ZC_ZCCTL does not name a built zcctl")


def pytest_collection_modifyitems(items):
    for item in items:
        item.add_marker(pytest.mark.forked)


@pytest.fixture(autouse=True)
def private_store(tmp_path, monkeypatch) -> Path:
    registry = tmp_path / "registry"
    registry.mkdir(mode=0o700)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.setenv("ZC_REGISTRY_DIR", str(registry))
    monkeypatch.chdir(cwd)
    return registry


@pytest.fixture
def library():
    lib = zurocontrol.Library()
    lib.start()
    yield lib
    if lib.started:
        lib.on_change(None)
        lib.stop()


def zcctl(*arguments: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs zcctl as another process on the same store."""
    return subprocess.run([ZCCTL, *arguments], capture_output=True, text=True, check=check, timeout=60,
                          stdin=subprocess.DEVNULL)


def entry(key: str, speaker: str, member: Optional[str], rate: int = 48000, effect: int = 0,
          filter_class: int = 2, **extra: str) -> str:
    """One section of a description."""
    lines = [key, f"FilterClass = {filter_class}", f"SampleRate = {rate}", f'SpeakerModel = "{speaker}"',
             f"EffectID = {effect}"]
    lines += [f'{name} = "{value}"' for name, value in extra.items()]
    if member is not None:
        lines.append(f'FilePath = "{member}"')
    return "\n".join(lines) + "\n"


def make_package(path: Path, descriptions: Dict[str, str], data: Dict[str, bytes],
                 version: Optional[bytes] = b"1.0") -> Path:
    """A .zcf package: Version.txt, the descriptions, the data members."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        if version is not None:
            package.writestr("Version.txt", version)
        for name, text in descriptions.items():
            package.writestr(name, text)
        for name, content in data.items():
            package.writestr(name, content)
    return path


# A WAVE file the engine plays (one impulse of one half, 16-bit mono), with
# bytes of every value in a chunk it passes over and after its end, so that
# a wrong length or offset shows.
FILTER_BYTES = (riff([fmt_chunk(PCM, 1, 48000, 16), (b"junk", bytes(range(256)) * 3),
                      (b"data", struct.pack("<hh", 16384, 0))])
                + b"\0tail")
CROSSFEED_BYTES = riff([fmt_chunk(PCM, 2, 48000, 16), (b"data", struct.pack("<hhhh", 16384, 4096, 0, 0))])


@pytest.fixture
def headphones(tmp_path) -> Path:
    """A package with two installed filters for "HD 600" at 48 kHz."""
    packages = tmp_path / "packages"
    packages.mkdir()
    return make_package(
        packages / "headphones.zcf",
        {"headphones.zuf": entry("{HP-NEUTRAL}", "HD 600", "neutral.bin", Model="Neutral")
         + entry("{HP-CROSSFEED}", "HD 600", "crossfeed.bin", effect=1, Model="Crossfeed")},
        {"neutral.bin": FILTER_BYTES, "crossfeed.bin": CROSSFEED_BYTES})

