# SPDX-License-Identifier: MIT
"""The response computation that zcctl plot and the settings app share: WAVE
bytes read as the engine reads them, and spectra that are known exactly."""

import math
import os
import subprocess

import numpy as np
import pytest

from zurocontrol.response import FLOOR_DB, WaveError, decode_wave, frequency_response, log_grid
from waves import EXTENSIBLE, FLOAT, PCM, encode, fmt_chunk, riff

RATE = 48000


def single(samples, rate=RATE):
    return decode_wave(encode(np.array([samples], dtype=np.float64), rate))


@pytest.mark.parametrize("bits,is_float,extensible,tolerance", [
    (16, False, False, 1 / 32768), (24, False, False, 1 / 8388608), (32, False, False, 1 / 2 ** 31),
    (32, True, False, 1e-7), (24, False, True, 1 / 8388608), (32, True, True, 1e-7)])
@pytest.mark.parametrize("channels", [1, 2, 4])
def test_every_format_the_engine_plays_decodes_to_its_samples(bits, is_float, extensible, tolerance, channels):
    rng = np.random.default_rng(channels * 100 + bits)
    samples = rng.uniform(-0.9, 0.9, size=(channels, 37))
    got = decode_wave(encode(samples, 44100, bits, is_float, extensible))
    assert (got.rate, got.channels, got.frames) == (44100, channels, 37)
    assert np.max(np.abs(got.samples - samples)) <= tolerance
    assert len(got.paths()) == channels


def test_chunks_around_the_samples_and_bytes_after_the_file_are_passed_over():
    data = np.array([[0.5, -0.25]])
    wave = riff([(b"LIST", b"abc"), fmt_chunk(FLOAT, 1, RATE, 32), (b"fact", b"\0" * 4),
                 (b"data", data.T.astype("<f4").tobytes()), (b"junk", b"j")])
    got = decode_wave(wave + b"trailing bytes that are not the file's")
    assert got.samples.tolist() == [[0.5, -0.25]]


REFUSED = [
    ("empty", b"", "not a RIFF WAVE"),
    ("not RIFF", b"RIFX\4\0\0\0WAVE", "not a RIFF WAVE"),
    ("another form", riff([fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0\0")], form=b"AVI "), "not a RIFF WAVE"),
    ("size shorter than its header", riff([], size=2), "shorter than its own header"),
    ("size past the end", riff([fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0\0")], size=4000), "truncated"),
    ("chunk past the end", riff([fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0" * 4)]).replace(
        b"data\4\0\0\0", b"data\x90\1\0\0"), "truncated: the 'data' chunk"),
    ("no fmt", riff([(b"data", b"\0\0")]), "no fmt chunk"),
    ("no data", riff([fmt_chunk(PCM, 1, RATE, 16)]), "no data chunk"),
    ("two fmt", riff([fmt_chunk(PCM, 1, RATE, 16), fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0\0")]), "two fmt"),
    ("two data", riff([fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0\0"), (b"data", b"\0\0")]), "two data"),
    ("short fmt", riff([(b"fmt ", b"\1" * 14), (b"data", b"\0\0")]), "shorter than 16 bytes"),
    ("no frames", riff([fmt_chunk(PCM, 2, RATE, 16), (b"data", b"")]), "no frames"),
    ("part of a frame", riff([fmt_chunk(PCM, 2, RATE, 16), (b"data", b"\0" * 6)]), "whole number of frames"),
    ("3 channels", riff([fmt_chunk(PCM, 3, RATE, 16), (b"data", b"\0" * 6)]), "3 channels"),
    ("8-bit", riff([fmt_chunk(PCM, 1, RATE, 8), (b"data", b"\0\0")]), "unsupported sample format"),
    ("64-bit float", riff([fmt_chunk(FLOAT, 1, RATE, 64), (b"data", b"\0" * 8)]), "unsupported sample format"),
    ("A-law", riff([fmt_chunk(6, 1, RATE, 8), (b"data", b"\0\0")]), "unsupported sample format"),
    ("rate 0", riff([fmt_chunk(PCM, 1, 0, 16), (b"data", b"\0\0")]), "sample rate 0 Hz"),
    ("rate 4 MHz", riff([fmt_chunk(PCM, 1, 4000000, 16), (b"data", b"\0\0")]), "sample rate 4000000 Hz"),
    ("block alignment", riff([fmt_chunk(PCM, 2, RATE, 16, block_align=3), (b"data", b"\0" * 6)]), "alignment 3"),
    ("extensible ADPCM", riff([fmt_chunk(EXTENSIBLE, 1, RATE, 16, extensible_of=2), (b"data", b"\0\0")]),
     "unsupported sample format"),
    ("extensible 20 valid bits", riff([fmt_chunk(EXTENSIBLE, 1, RATE, 24, valid_bits=20), (b"data", b"\0" * 3)]),
     "20 valid bits"),
    ("extensible cut short", riff([(b"fmt ", fmt_chunk(EXTENSIBLE, 1, RATE, 16)[1][:30]), (b"data", b"\0\0")]),
     "without its extension"),
    ("not a number", riff([fmt_chunk(FLOAT, 1, RATE, 32), (b"data", np.array([np.nan], "<f4").tobytes())]),
     "not a finite number"),
    ("longer than played", riff([fmt_chunk(PCM, 1, RATE, 16), (b"data", b"\0" * (2 * (1 << 20) + 2))]),
     "more than the 1048576 played"),
]


@pytest.mark.parametrize("label,wave,reason", REFUSED, ids=[case[0] for case in REFUSED])
def test_what_the_engine_refuses_is_refused_with_its_reason(label, wave, reason):
    with pytest.raises(WaveError, match=reason):
        decode_wave(wave)


def test_the_grid_runs_from_20_hz_to_nyquist_on_a_log_axis():
    grid = log_grid(44100, 100)
    assert grid[0] == 20.0 and grid[-1] == 22050.0 and len(grid) == 100
    ratios = grid[1:] / grid[:-1]
    assert np.allclose(ratios, ratios[0], rtol=1e-9)


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
def test_known_spectra(rate):
    grid = log_grid(rate)
    # An impulse is flat at 0 dB, a gain of one half 6.02 dB down.
    for gain in (1.0, 0.5):
        (path,) = frequency_response(single([gain], rate)).paths
        assert np.max(np.abs(path.magnitude_db - 20 * math.log10(gain))) < 1e-9
    # A two-tap average is |cos(pi f / rate)|: its notch lies at Nyquist.
    (path,) = frequency_response(single([0.5, 0.5], rate)).paths
    assert path.magnitude_db[-1] == FLOOR_DB
    expected = 20 * np.log10(np.cos(np.pi * grid[:-1] / rate))
    assert np.max(np.abs(path.magnitude_db[:-1] - expected)) < 1e-3
    assert path.magnitude_db[0] > -1e-5
    # A difference of two taps is its mirror: nothing at DC, +6 dB at Nyquist.
    (path,) = frequency_response(single([0.5, -0.5], rate)).paths
    assert abs(path.magnitude_db[-1]) < 1e-9
    assert np.max(np.abs(path.magnitude_db - 20 * np.log10(np.sin(np.pi * grid / rate)))) < 1e-2


def test_a_delay_shows_as_group_delay_and_leaves_the_magnitude_flat():
    (path,) = frequency_response(single([0.0] * 10 + [1.0])).paths
    assert np.max(np.abs(path.magnitude_db)) < 1e-9
    assert np.allclose(path.group_delay, 10 / RATE, rtol=1e-6)


def test_every_path_of_a_true_stereo_filter_is_its_own():
    samples = np.zeros((4, 8))
    samples[0, 0], samples[1, 0], samples[2, 0], samples[3, 0:2] = 1.0, 0.5, 0.25, 0.5
    computed = frequency_response(decode_wave(encode(samples, RATE)))
    names = [p.name for p in computed.paths]
    assert names == ["left to left", "left to right", "right to left", "right to right"]
    levels = [p.magnitude_db[0] for p in computed.paths]
    assert np.allclose(levels, [0.0, 20 * math.log10(0.5), 20 * math.log10(0.25), 0.0], atol=1e-4)
    assert computed.paths[3].magnitude_db[-1] == FLOOR_DB


def mutations(count, seed=7):
    """Valid files of every layout with bytes changed, cut short or grown:
    what a hostile or broken file may look like to the decoder."""
    rng = np.random.default_rng(seed)
    bases = [encode(rng.uniform(-1, 1, size=(c, 9)), 44100, bits, is_float, ext)
             for c in (1, 2, 4) for bits, is_float, ext in ((16, False, False), (24, False, True), (32, True, False))]
    for i in range(count):
        data = bytearray(bases[i % len(bases)])
        for _ in range(int(rng.integers(1, 4))):
            kind = int(rng.integers(0, 4))
            at = int(rng.integers(0, len(data) + 1))
            if kind == 0 and at < len(data):
                data[at] = int(rng.integers(0, 256))
            elif kind == 1 and at + 4 <= len(data):  # a size or count field
                data[at:at + 4] = int(rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, len(data), len(data) + 2])).to_bytes(
                    4, "little")
            elif kind == 2:
                del data[at:]
            else:
                data[at:at] = bytes(int(rng.integers(1, 9)))
        yield bytes(data)


def test_a_hostile_file_is_refused_as_a_wave_error_or_read_within_the_engines_limits():
    for data in mutations(3000):
        try:
            got = decode_wave(data)
        except WaveError:
            continue
        assert got.channels in (1, 2, 4) and 1 <= got.frames <= 1 << 20
        assert np.all(np.isfinite(got.samples)) and 1000 <= got.rate <= 768000


ZC_WAV = os.environ.get("ZC_WAV")


@pytest.mark.skipif(not ZC_WAV, reason="ZC_WAV does not name the built zc_wav")
def test_what_is_drawn_is_what_the_engine_plays(tmp_path):
    """The engine's decoder (through zc_wav info) and this one accept and
    refuse the same files, and read the same samples from those they accept."""
    path = tmp_path / "m.wav"
    accepted = 0
    for data in mutations(300, seed=11):
        path.write_bytes(data)
        engine = subprocess.run([ZC_WAV, "info", str(path)], capture_output=True, text=True, check=False)
        try:
            ours = decode_wave(data)
        except WaveError as error:
            assert engine.returncode != 0, f"the engine plays what is refused here ({error}): {engine.stdout}"
            continue
        assert engine.returncode == 0, f"refused by the engine, read here: {engine.stderr}"
        assert f"{ours.rate} Hz, {ours.routing}, {ours.frames} frames" in engine.stdout, engine.stdout
        accepted += 1
    assert accepted > 20  # the cases are not all refusals
