# SPDX-License-Identifier: MIT
"""zurocontrol.import_responses: zcctl import from Python, its answer parsed
and its refusals raised whole."""

import numpy as np
import pytest

import zurocontrol
from conftest import needs_zcctl
from waves import encode

pytestmark = needs_zcctl


def test_an_import_answers_with_its_entries(tmp_path):
    (tmp_path / "-odd name.wav").write_bytes(encode(np.array([[1.0, 0.5, 0.25]]), 96000))
    done = zurocontrol.import_responses(tmp_path / "out.zcf", [tmp_path / "-odd name.wav"], speaker_model="HD 600",
                                        effect=2, name="Measured", rates=[48000, 96000])
    assert done.package == str(tmp_path / "out.zcf")
    assert (done.speaker_model, done.effect, done.name) == ("HD 600", 2, "Measured")
    assert [(e.rate, e.resampled, e.source_rate) for e in done.entries] == [(48000, True, 96000), (96000, False, 96000)]
    check = zurocontrol.check_package(done.package)
    assert check.ok and [e.key for e in check.entries] == [e.key for e in done.entries]
    assert {e.sample_rate for e in check.entries} == {48000, 96000}

    (tmp_path / "R.wav").write_bytes(encode(np.array([[0.5]]), 96000))
    more = zurocontrol.import_responses(done.package, left=tmp_path / "-odd name.wav", right=tmp_path / "R.wav",
                                        speaker_model="HD 600", effect=3, append=True)
    assert len(zurocontrol.check_package(done.package).entries) == 3
    assert more.entries[0].source.endswith("R.wav")


def test_a_refusal_carries_zcctls_sentence(tmp_path):
    (tmp_path / "bad.wav").write_bytes(b"RIFF\x04\0\0\0WAVE")
    with pytest.raises(zurocontrol.ZcctlError) as raised:
        zurocontrol.import_responses(tmp_path / "out.zcf", [tmp_path / "bad.wav"], speaker_model="S")
    assert "bad.wav is not a response the engine plays: malformed: no fmt chunk" in str(raised.value)
    assert not (tmp_path / "out.zcf").exists()
