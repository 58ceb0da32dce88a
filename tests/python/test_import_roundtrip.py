# SPDX-License-Identifier: MIT
"""An imported response, played: WAVE files made here (mono, stereo, true
stereo, a left/right pair) are imported at 44100 and 48000 Hz, installed,
selected at each rate, and an impulse through the plugin in lv2apply comes
out as the response at that rate.

The responses are sums of narrow Gaussian pulses, so their value at any
rate is known: g(n / rate) / rate. At the files' own rate (48000 Hz) the
output must be the file within 1e-6; at 44100 Hz it is what libsamplerate's
best converter made at import, held against the ideal response within what
that converter is documented to reach on a band-limited signal (145 dB
signal to noise), or the rounding a PCM file brings when that is coarser.
"""

import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List

import numpy as np
import pytest

from conftest import needs_zcctl, zcctl
from waves import encode
from zurocontrol.response import decode_wave

LV2_PATH = os.environ.get("ZC_LV2_PATH")
pytestmark = [
    needs_zcctl,
    pytest.mark.skipif(not LV2_PATH, reason="ZC_LV2_PATH does not name the built plugin (sanitizer builds)"),
    pytest.mark.skipif(shutil.which("lv2apply") is None, reason="no lv2apply (lilv-utils)"),
]

URI = "urn:zurocontrol:convolver"
OWN = 48000
OTHER = 44100
LATENCY = 0  # the plugin adds no latency at any block length
FRAMES = 480  # 10 ms at 48 kHz
SIGMA = 0.00005  # 50 us: at 20 kHz the pulses are 86 dB down, at the 44.1 kHz Nyquist 105 dB
# 145 dB below the peak is the converter's documented figure (a float file
# reaches 143 here); 24-bit files bring their own rounding to about -131.
RESAMPLED_TOLERANCE_DB = -125.0


def pulses(rate: int, channel: int, frames: int) -> np.ndarray:
    """Channel `channel` of the response at `rate`: a main pulse and an echo,
    different on every channel, scaled by 1/rate so that the gain at each
    frequency is the same at every rate."""
    t = np.arange(frames) / rate
    main = 0.3 + 0.1 * channel
    echo_at = 0.0012 + 0.0007 * channel
    g = main * np.exp(-0.5 * ((t - 0.0006) / SIGMA) ** 2) - 0.2 * np.exp(-0.5 * ((t - echo_at) / SIGMA) ** 2)
    return g * (OWN / rate) * 0.9


def response(rate: int, channels: int) -> np.ndarray:
    frames = FRAMES * rate // OWN
    return np.stack([pulses(rate, c, frames) for c in range(channels)])


def both_sides(samples: np.ndarray) -> np.ndarray:
    """What one impulse on both inputs gives on the two outputs."""
    if samples.shape[0] == 1:
        return np.vstack([samples[0], samples[0]])
    if samples.shape[0] == 2:
        return samples
    return np.vstack([samples[0] + samples[2], samples[1] + samples[3]])


def play(work: Path, rate: int) -> np.ndarray:
    """An impulse on both sides through the plugin at `rate`: what comes out
    after the plugin's latency."""
    frames = 4096
    impulse = np.zeros((2, frames))
    impulse[:, 0] = 1.0
    (work / "in.wav").write_bytes(encode(impulse, rate))
    env = dict(os.environ, LV2_PATH=str(LV2_PATH))
    done = subprocess.run(["lv2apply", "-i", "in.wav", "-o", "out.wav", URI], cwd=work, env=env,
                          capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    # The entry made for this rate plays; the engine converts nothing.
    assert f"loaded installed filter ({rate} Hz" in done.stderr, done.stderr
    assert "resampled" not in done.stderr, done.stderr
    out = decode_wave((work / "out.wav").read_bytes())
    assert out.rate == rate
    return out.samples[:, LATENCY:]


def select(speaker: str, rate: int) -> str:
    for attribute, value in (("speaker", speaker), ("effect", "0"), ("class", "2"), ("rate", str(rate))):
        zcctl("set", attribute, value, check=False)
    return str(json.loads(zcctl("status", "--json").stdout)["filter"]["key"])


CASES = ["mono", "stereo", "true stereo", "left/right pair"]


@pytest.mark.parametrize("case", CASES)
def test_an_imported_response_plays_at_each_rate(case, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    speaker = f"Imported {case}"
    channels = {"mono": 1, "stereo": 2, "true stereo": 4, "left/right pair": 2}[case]
    given = response(OWN, channels)
    if case == "left/right pair":
        (work / "L.wav").write_bytes(encode(given[:1], OWN, bits=24, is_float=False))
        (work / "R.wav").write_bytes(encode(given[1:], OWN, bits=24, is_float=False))
        sources: List[str] = ["--left", str(work / "L.wav"), "--right", str(work / "R.wav")]
        bits = 24
        stored = np.vstack([decode_wave((work / n).read_bytes()).samples for n in ("L.wav", "R.wav")])
    else:
        bits = {1: 16, 2: 24, 4: 32}[channels]  # 32: float
        name = "room.irs" if channels == 4 else "response.wav"
        (work / name).write_bytes(encode(given, OWN, bits=bits, is_float=channels == 4))
        sources = [str(work / name)]
        stored = decode_wave((work / name).read_bytes()).samples

    package = work / "imported.zcf"
    zcctl("import", str(package), *sources, "--speaker", speaker, "--rates", f"{OTHER},{OWN}")
    zcctl("install", str(package))
    listed = json.loads(zcctl("list", "--json").stdout)["entries"]
    rates: Dict[int, str] = {e["values"]["SampleRate"]: e["key"] for e in listed
                             if e["values"].get("SpeakerModel") == speaker}
    assert sorted(rates) == [OTHER, OWN] and len(listed) == 2, listed

    # The file's own rate: the file itself, sample for sample.
    assert select(speaker, OWN) == rates[OWN]
    got = play(work, OWN)
    want = both_sides(stored)
    error = np.max(np.abs(got[:, :want.shape[1]] - want))
    print(f"{case}: {OWN} Hz, the file's own: worst error {error:.2e}")
    assert error <= 1e-6, f"{case} at {OWN} Hz: off by {error}"
    assert np.max(np.abs(got[:, want.shape[1]:])) <= 1e-6

    # The other rate: the ideal response there, within the converter's error.
    assert select(speaker, OTHER) == rates[OTHER]
    got = play(work, OTHER)
    ideal = both_sides(response(OTHER, channels))
    peak = np.max(np.abs(ideal))
    error = np.max(np.abs(got[:, :ideal.shape[1]] - ideal))
    error_db = 20 * np.log10(max(error, 1e-300) / peak)
    # A PCM file brings its own rounding, which no converter takes out: two
    # steps of the file's last bit.
    rounding_db = 20 * np.log10(2 * 2.0 ** -(bits - 1) / peak) if bits < 32 else -np.inf
    tolerance_db = max(RESAMPLED_TOLERANCE_DB, rounding_db)
    print(f"{case}: {OTHER} Hz converted from {OWN} Hz: worst error {error_db:.1f} dB below the peak "
          f"(allowed {tolerance_db:.1f})")
    assert error_db <= tolerance_db, f"{case} at {OTHER} Hz: worst error {error_db:.1f} dB"
