# SPDX-License-Identifier: MIT
"""What a filter does to the sound, from the bytes an engine is handed.

:func:`decode_wave` reads filter data as the engine does (RIFF WAVE, PCM 16,
24 or 32 bits or 32-bit float, 1, 2 or 4 channels) and refuses anything
else with the reason; :func:`frequency_response` gives the magnitude (dB)
and group delay of every channel path on a logarithmic frequency grid from
20 Hz to Nyquist. ``zcctl plot`` (:mod:`zurocontrol.plot`) and the settings
app draw from these, so both show the same numbers.

Needs numpy (Debian's python3-numpy).
"""

import struct
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

# The engine's own limits: what it plays is what is drawn.
MIN_RATE = 1000
MAX_RATE = 768000
MAX_FRAMES = 1 << 20
MAX_BYTES = 64 << 20

#: Magnitudes below this (an exact zero among them) are reported as it, so
#: that every value is a finite number.
FLOOR_DB = -240.0

_PCM = 1
_FLOAT = 3
_EXTENSIBLE = 0xFFFE
# The GUID of KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT after its format code.
_SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")

Array = npt.NDArray[np.float64]

# Past this the finest bins are finer than any response's detail at 20 Hz
# needs, and the FFT's time is noticed.
_MAX_FFT = 1 << 22


class WaveError(ValueError):
    """The bytes are not filter data the engine plays; the message says why."""


@dataclass(frozen=True)
class Response:
    """An impulse response: ``samples`` has one row per channel."""

    rate: int
    samples: Array

    @property
    def channels(self) -> int:
        return int(self.samples.shape[0])

    @property
    def frames(self) -> int:
        return int(self.samples.shape[1])

    @property
    def routing(self) -> str:
        return {1: "mono", 2: "stereo", 4: "true stereo"}[self.channels]

    def paths(self) -> List[Tuple[str, Array]]:
        """Each way from an input side to an output side, with its response,
        named as a listener would: one for mono, two for stereo, four for
        true stereo (LL, LR, RL, RR: input side first)."""
        if self.channels == 1:
            return [("both sides", self.samples[0])]
        if self.channels == 2:
            return [("left", self.samples[0]), ("right", self.samples[1])]
        names = ["left to left", "left to right", "right to left", "right to right"]
        return [(name, self.samples[i]) for i, name in enumerate(names)]


def _format(body: bytes) -> Tuple[int, int, int, bool]:
    """(channels, rate, bits, is_float) of a fmt chunk."""
    if len(body) < 16:
        raise WaveError("malformed: the fmt chunk is shorter than 16 bytes")
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", body)
    if tag == _EXTENSIBLE:
        if len(body) < 40 or struct.unpack_from("<H", body, 16)[0] < 22:
            raise WaveError("malformed: WAVE_FORMAT_EXTENSIBLE without its extension")
        valid = struct.unpack_from("<H", body, 18)[0]
        if valid not in (0, bits):
            raise WaveError(f"unsupported: {valid} valid bits in {bits}-bit samples")
        if body[26:40] != _SUBFORMAT_TAIL:
            raise WaveError("unsupported: an extensible sub-format that is neither PCM nor float")
        tag = struct.unpack_from("<H", body, 24)[0]
    if not ((tag == _PCM and bits in (16, 24, 32)) or (tag == _FLOAT and bits == 32)):
        raise WaveError(f"unsupported sample format (format tag {tag}, {bits} bits): PCM 16, 24 or 32 bits "
                        "or 32-bit float are played")
    if channels not in (1, 2, 4):
        raise WaveError(f"unsupported: {channels} channels (1 mono, 2 stereo or 4 true stereo are played)")
    if not MIN_RATE <= rate <= MAX_RATE:
        raise WaveError(f"unsupported sample rate {rate} Hz")
    if block_align != channels * bits // 8:
        raise WaveError(f"malformed: block alignment {block_align} for {channels} channels of {bits} bits")
    return channels, rate, bits, tag == _FLOAT


def decode_wave(data: bytes) -> Response:
    """The response a RIFF WAVE file holds, read as the engine reads it.

    Bytes after the file's own RIFF length are not looked at. Raises
    :class:`WaveError` for anything the engine would refuse.
    """
    if len(data) > MAX_BYTES + 8:
        raise WaveError(f"larger than the {MAX_BYTES >> 20} MiB the engine reads")
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise WaveError("not a RIFF WAVE file")
    end = 8 + struct.unpack_from("<I", data, 4)[0]
    if end < 12:
        raise WaveError("not a RIFF WAVE file: its size is shorter than its own header")
    if end > len(data):
        raise WaveError(f"truncated: the file claims {end} bytes and holds {len(data)}")
    fmt: Optional[Tuple[int, int, int, bool]] = None
    samples: Optional[bytes] = None
    at = 12
    while at + 8 <= end:
        chunk, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body_at = at + 8
        if size > end - body_at:
            raise WaveError(f"truncated: the {chunk.decode('latin-1')!r} chunk runs past the end of the file")
        body = data[body_at:body_at + size]
        if chunk == b"fmt ":
            if fmt is not None:
                raise WaveError("malformed: two fmt chunks")
            fmt = _format(body)
        elif chunk == b"data":
            if samples is not None:
                raise WaveError("malformed: two data chunks")
            samples = body
        at = body_at + size + (size & 1)
    if fmt is None:
        raise WaveError("malformed: no fmt chunk")
    if samples is None:
        raise WaveError("malformed: no data chunk")
    channels, rate, bits, is_float = fmt
    frame_bytes = channels * bits // 8
    if len(samples) % frame_bytes:
        raise WaveError("malformed: the data chunk is not a whole number of frames")
    frames = len(samples) // frame_bytes
    if frames == 0:
        raise WaveError("no frames")
    if frames > MAX_FRAMES:
        raise WaveError(f"{frames} frames: more than the {MAX_FRAMES} played")
    if is_float:
        values = np.frombuffer(samples, dtype="<f4").astype(np.float64)
    elif bits == 16:
        values = np.frombuffer(samples, dtype="<i2") / 32768.0
    elif bits == 32:
        values = np.frombuffer(samples, dtype="<i4") / 2147483648.0
    else:
        raw = np.frombuffer(samples, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        words = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        values = np.where(words >= 1 << 23, words - (1 << 24), words) / 8388608.0
    if not np.all(np.isfinite(values)):
        raise WaveError("a sample is not a finite number")
    return Response(rate, np.ascontiguousarray(values.reshape(frames, channels).T))


@dataclass(frozen=True)
class PathResponse:
    name: str
    magnitude_db: Array
    #: Seconds; NaN where the magnitude is too small for a delay to mean anything.
    group_delay: Array


@dataclass(frozen=True)
class FrequencyResponse:
    rate: int
    frequencies: Array
    paths: Tuple[PathResponse, ...]


def log_grid(rate: int, points: int = 256, low: float = 20.0) -> Array:
    """``points`` frequencies evenly spaced on a log axis from ``low`` to
    Nyquist, both included."""
    nyquist = rate / 2.0
    if points < 2 or not 0 < low < nyquist:
        raise ValueError(f"no grid of {points} points from {low} Hz to {nyquist} Hz")
    grid: Array = np.geomspace(low, nyquist, points)
    grid[-1] = nyquist
    return grid


def frequency_response(response: Response, points: int = 256, low: float = 20.0) -> FrequencyResponse:
    """Magnitude and group delay of every path on :func:`log_grid`.

    Computed from one FFT per path, long enough that neighbouring bins lie
    closer than the grid's points even at ``low``, and read off it by
    linear interpolation; the grid's last point is the FFT's Nyquist bin.
    """
    grid = log_grid(response.rate, points, low)
    step = low * (grid[1] / grid[0] - 1.0)  # the grid's finest spacing, in Hz
    size = 1
    while size < 2 * response.frames or (response.rate / size > step / 4 and size < _MAX_FFT):
        size *= 2
    bins = np.arange(size // 2 + 1) * (response.rate / size)
    ramp = np.arange(response.frames, dtype=np.float64)
    paths = []
    for name, h in response.paths():
        spectrum = np.fft.rfft(h, size)
        magnitude = np.abs(spectrum)
        # -d(phase)/d(omega) = Re(FFT(n h) / FFT(h)), in samples.
        weighted = np.fft.rfft(ramp * h, size)
        peak = float(magnitude.max())
        usable = magnitude > max(peak, 1e-300) * 1e-5
        delay = np.full(magnitude.shape, np.nan)
        delay[usable] = np.real(weighted[usable] / spectrum[usable]) / response.rate
        level = np.interp(grid, bins, magnitude)
        db = np.maximum(20.0 * np.log10(np.maximum(level, 1e-300)), FLOOR_DB)
        paths.append(PathResponse(name, db, np.interp(grid, bins, delay)))
    return FrequencyResponse(response.rate, grid, tuple(paths))
