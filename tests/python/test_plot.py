# SPDX-License-Identifier: MIT
"""zcctl plot: pictures of a package's filter and of the current one, and
the magnitude it prints for scripts, held against spectra known exactly."""

import json
import math
import struct
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

from conftest import entry, make_package, needs_zcctl, zcctl
from waves import encode

pytestmark = needs_zcctl

IMPULSE = encode(np.array([[1.0, 0.0, 0.0]]), 48000)
AVERAGE = encode(np.array([[0.5, 0.5], [0.5, 0.5]]), 44100, bits=16, is_float=False)


@pytest.fixture
def package(tmp_path):
    return make_package(tmp_path / "two.zcf", {
        "two.zuf": entry("{FLAT}", "HD 600", "impulse.wav", Model="Flat")
        + entry("{AVG}", "HD 600", "average.wav", rate=44100, effect=1, Model="Average")
        + entry("{NODATA}", "HD 600", None, effect=2)}, {"impulse.wav": IMPULSE, "AVERAGE.WAV": AVERAGE})


def magnitude(*arguments):
    done = zcctl("plot", *arguments, "--json")
    return json.loads(done.stdout)


def assert_flat(document, rate):
    assert document["rate"] == rate
    grid = document["frequencies_hz"]
    assert grid[0] == 20.0 and grid[-1] == rate / 2
    for path in document["paths"]:
        assert max(abs(v) for v in path["magnitude_db"]) < 1e-6


def test_the_magnitude_of_a_packages_entries_is_their_known_spectrum(package):
    # Without a key the first entry with data: the impulse, flat.
    assert_flat(magnitude(str(package)), 48000)
    # The two-tap average (member found without regard to case), one path
    # per side, its notch at Nyquist.
    document = magnitude(str(package), "{avg}")
    assert (document["rate"], document["routing"], document["frames"]) == (44100, "stereo", 2)
    assert [p["name"] for p in document["paths"]] == ["left", "right"]
    for path in document["paths"]:
        values = path["magnitude_db"]
        assert values[-1] == document["floor_db"]
        for f, db in list(zip(document["frequencies_hz"], values))[:-1]:
            assert db == pytest.approx(20 * math.log10(math.cos(math.pi * f / 44100)), abs=1e-3)


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_pictures_are_written_as_png_and_svg(package, tmp_path):
    zcctl("plot", str(package), "{AVG}", "-o", str(tmp_path / "avg.png"))
    width, height = png_size((tmp_path / "avg.png").read_bytes())
    assert width >= 600 and height >= 600
    zcctl("plot", str(package), "-o", str(tmp_path / "flat.svg"))
    root = ElementTree.parse(tmp_path / "flat.svg").getroot()
    assert root.tag.endswith("svg")
    text = (tmp_path / "flat.svg").read_text()
    for label in ("Magnitude", "Group delay", "Impulse response", "HD 600, Flat, effect 0"):
        assert label in text


def test_the_current_filter_is_drawn_from_what_the_library_delivers(package, tmp_path):
    zcctl("install", "--force", str(package))  # {NODATA} is an error for check, on purpose
    for attribute, value in (("speaker", "HD 600"), ("rate", "44100"), ("effect", "1"), ("class", "2")):
        zcctl("set", attribute, value, check=False)
    assert zcctl("status", "--json").stdout.count("{AVG}") == 1
    document = magnitude("--current")
    assert document["rate"] == 44100 and document["paths"][0]["magnitude_db"][-1] == document["floor_db"]
    zcctl("plot", "--current", "-o", str(tmp_path / "current.png"))
    png_size((tmp_path / "current.png").read_bytes())
    zcctl("plot", "--current", "-o", str(tmp_path / "current.svg"), "--json")
    assert ElementTree.parse(tmp_path / "current.svg").getroot().tag.endswith("svg")
    assert "stereo" in (tmp_path / "current.svg").read_text()

    zcctl("set", "class", "1")
    done = zcctl("plot", "--current", "--json", check=False)
    assert done.returncode == 1
    assert "the current filter is built-in filter" in done.stderr and "only installed filters" in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("arguments,code,says", [
    (["{MISSING}", "--json"], 1, "has no entry {MISSING} (its entries: {FLAT}, {AVG}, {NODATA})"),
    (["{NODATA}", "--json"], 1, "has no data member that can be read"),
    (["-o", "picture.jpg"], 1, "written as .png or .svg"),
    ([], 2, "give -o FILE.png or FILE.svg, or --json"),
    (["--current", "--json"], 2, "a PACKAGE or --current, not both"),
])
def test_what_cannot_be_drawn_is_said(package, arguments, code, says):
    done = zcctl("plot", str(package), *arguments, check=False)
    assert done.returncode == code, done.stderr
    assert says in done.stderr
    assert done.stderr.startswith("zcctl: plot: ")


def test_a_member_that_is_not_a_response_is_named(tmp_path):
    broken = make_package(tmp_path / "b.zcf", {"b.zuf": entry("{B}", "S", "b.wav")}, {"b.wav": b"RIFF\0\0"})
    done = zcctl("plot", str(broken), "--json", check=False)
    assert done.returncode == 1
    assert "not a response the engine plays: not a RIFF WAVE file" in done.stderr


def test_the_interpreter_is_the_one_named_or_debians(package, tmp_path, monkeypatch):
    monkeypatch.setenv("ZC_PYTHON", str(tmp_path / "no-python"))
    done = zcctl("plot", str(package), "--json", check=False)
    assert done.returncode == 1
    assert done.stderr == f"zcctl: plot: ZC_PYTHON names {tmp_path / 'no-python'}, which cannot be run\n"
    # Another interpreter named, which finds the module beside zcctl.
    wrapper = tmp_path / "python"
    wrapper.write_text(f"#!/bin/sh\necho ran >> '{tmp_path / 'log'}'\nexec /usr/bin/python3 \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setenv("ZC_PYTHON", str(wrapper))
    monkeypatch.delenv("PYTHONPATH", raising=False)
    assert_flat(magnitude(str(package)), 48000)
    assert (tmp_path / "log").read_text() == "ran\n"
