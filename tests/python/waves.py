# SPDX-License-Identifier: MIT
"""RIFF WAVE files for the tests, written by hand so that every field can be
made wrong."""

import struct
from typing import Optional, Sequence, Tuple

import numpy as np

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def fmt_chunk(tag: int, channels: int, rate: int, bits: int, block_align: Optional[int] = None,
              extensible_of: Optional[int] = None, valid_bits: Optional[int] = None) -> Tuple[bytes, bytes]:
    align = channels * bits // 8 if block_align is None else block_align
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    if tag == EXTENSIBLE:
        sub = PCM if extensible_of is None else extensible_of
        body += struct.pack("<HHIH", 22, bits if valid_bits is None else valid_bits, 0, sub) + SUBFORMAT_TAIL
    return b"fmt ", body


def riff(chunks: Sequence[Tuple[bytes, bytes]], size: Optional[int] = None, form: bytes = b"WAVE") -> bytes:
    body = b"".join(cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"") for cid, data in chunks)
    return b"RIFF" + struct.pack("<I", 4 + len(body) if size is None else size) + form + body


def encode(samples: np.ndarray, rate: int, bits: int = 32, is_float: bool = True, extensible: bool = False) -> bytes:
    """samples: one row per channel, values in [-1, 1)."""
    channels = samples.shape[0]
    interleaved = np.asarray(samples, dtype=np.float64).T.reshape(-1)
    if is_float:
        data = interleaved.astype("<f4").tobytes()
    elif bits == 16:
        data = np.round(interleaved * 32768).clip(-32768, 32767).astype("<i2").tobytes()
    elif bits == 32:
        data = np.round(interleaved * 2147483648).clip(-2147483648, 2147483647).astype("<i4").tobytes()
    else:
        words = np.round(interleaved * 8388608).clip(-8388608, 8388607).astype(np.int64) & 0xFFFFFF
        data = np.stack([words & 0xFF, (words >> 8) & 0xFF, words >> 16], axis=1).astype(np.uint8).tobytes()
    tag = EXTENSIBLE if extensible else FLOAT if is_float else PCM
    return riff([fmt_chunk(tag, channels, rate, bits, extensible_of=FLOAT if is_float else PCM), (b"data", data)])
