# SPDX-License-Identifier: MIT
"""The Output section's view model: the sink's state in words, the filter a
device plays, and the commands that switch and remember, against a zcctl
whose sink and device commands answer from files."""

import json

import pytest

import zurocontrol
from conftest import copy_samples, engine_state, fake_zcctl, sink_status, zcctl
from zurocontrol_settings import output
from zurocontrol_settings.output import Device, DeviceFilter, FilterChoice
from zurocontrol_settings.viewmodel import Message

HEADPHONES = {"name": "alsa_output.usb-Sennheiser", "description": "HD 600 on USB"}
SPEAKERS = {"name": "alsa_output.pci-analog", "description": "Built-in Audio"}


@pytest.fixture(autouse=True)
def private_store(tmp_path, monkeypatch):
    registry = tmp_path / "registry"
    registry.mkdir(mode=0o700)
    monkeypatch.setenv("ZC_REGISTRY_DIR", str(registry))
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def desk(tmp_path, monkeypatch):
    """The stand-in zcctl, named by ZC_ZCCTL; its files' folder."""
    folder = tmp_path / "desk"
    folder.mkdir()
    monkeypatch.setenv("ZC_ZCCTL", str(fake_zcctl(folder)))
    return folder


@pytest.fixture
def entries(tmp_path):
    for package in copy_samples(tmp_path / "filters"):
        zcctl("install", str(package))
    return zurocontrol.list_catalogue()


@pytest.mark.parametrize("status, word", [
    (sink_status(running=False, active="inactive", enabled="disabled"), "Off"),
    (sink_status(engines=[]), "Starting"),
    (sink_status(engines=[engine_state(kind="installed", speaker="HD 600", effect=1)]),
     "Playing HD 600, Crossfeed at 48 kHz"),
    (sink_status(engines=[engine_state(rate=44100, kind="installed", speaker="HD 600", effect=7)]),
     "Playing HD 600, effect 7 at 44.1 kHz"),
    (sink_status(engines=[engine_state(kind="pass-through", refusal="the data is not a RIFF WAVE file")]),
     "Passing sound through: the filter was refused: the data is not a RIFF WAVE file"),
    (sink_status(engines=[engine_state(kind="pass-through")]), "Passing sound through"),
    (sink_status(engines=[engine_state(kind="built-in", handle=3, what="large room at 48000 Hz")]),
     "Playing the large room at 48 kHz"),
    # Another engine (a DAW) does not speak for the sink.
    (sink_status(engines=[engine_state(pid=77, kind="pass-through")]), "Starting"),
])
def test_the_engines_word_on_what_it_plays(desk, entries, status, word):
    write_status(desk, status)
    assert output.playing_word(zurocontrol.sink_status(), entries) == word


def write_status(desk, document, rc=0, stderr=""):
    (desk / "sink-status.json").write_text(json.dumps(document) if document is not None else "")
    (desk / "sink-status.rc").write_text(str(rc))
    (desk / "sink-status.stderr").write_text(stderr)


def test_what_the_section_shows_as_the_sink_comes_and_goes(desk, entries):
    # A zcctl that has no sink command: nothing to switch.
    write_status(desk, None, rc=2, stderr="The following argument was not expected: sink\nRun with --help\n")
    state = output.read_output(entries)
    assert (state.installed, state.on, state.word) == (False, False, "Not installed: install zurocontrol-sink")
    # The command, but not the sink's program: the package is not installed.
    write_status(desk, sink_status(running=False, active="unknown", enabled="unknown", installed=False))
    assert output.read_output(entries).word == output.NOT_INSTALLED
    # A zcctl that does not say, and no unit.
    older = sink_status(running=False, active="inactive", enabled="not-found")
    del older["installed"]
    write_status(desk, older)
    assert output.read_output(entries).word == output.NOT_INSTALLED
    # Installed and off.
    write_status(desk, sink_status(running=False, active="inactive", enabled="disabled"))
    state = output.read_output(entries)
    assert (state.installed, state.on, state.word, state.device_text) == (True, False, "Off", "—")
    # On, playing to the headphones, a filter remembered for them.
    (desk / "devices.json").write_text(json.dumps({"devices": [dict(HEADPHONES, **{
        "class": 2, "speaker": "HD 600", "room": 0, "effect": 1})], "skipped": []}))
    write_status(desk, sink_status(output=HEADPHONES, devices=[HEADPHONES, SPEAKERS],
                                   engines=[engine_state(kind="installed", speaker="HD 600", effect=1)]))
    state = output.read_output(entries)
    assert (state.installed, state.on, state.device_text) == (True, True, "HD 600 on USB")
    assert state.word == "Playing HD 600, Crossfeed at 48 kHz"
    assert state.devices == (Device(**HEADPHONES), Device(**SPEAKERS))
    assert state.remembered == {HEADPHONES["name"]: DeviceFilter(2, "HD 600", 0, 1)}
    # An answer of another shape is no crash.
    write_status(desk, {"unexpected": True}, rc=1, stderr="zcctl: sink status: broken\n")
    state = output.read_output(entries)
    assert (state.on, state.word, state.detail) == (False, "Unknown", "zcctl: sink status: broken")


def test_the_choices_for_a_device_and_the_one_remembered(entries):
    choices = output.filter_choices(entries)
    labels = [c.label for c in choices]
    assert labels[:5] == ["The filter chosen above", "Room off", "Small room, built-in", "Medium room, built-in",
                          "Large room, built-in"]
    assert {"HD 600, Neutral (effect 0)", "HD 600, Crossfeed (effect 1)"} <= set(labels)
    assert labels.count("HD 600, Crossfeed (effect 1)") == 1  # one choice per model and effect, any rate
    assert output.choice_index(choices, None) == 0
    assert labels[output.choice_index(choices, DeviceFilter(1, room=3))] == "Large room, built-in"
    assert labels[output.choice_index(choices, DeviceFilter(2, "HD 600", effect=1))] == "HD 600, Crossfeed (effect 1)"
    assert output.choice_index(choices, DeviceFilter(2, "Gone", effect=0)) == 0


def test_remembering_and_forgetting_run_zcctl_device(desk):
    headphones = Device(**HEADPHONES)
    assert output.remember(headphones, FilterChoice("x", DeviceFilter(2, "HD 600", effect=1))) == []
    assert output.remember(headphones, FilterChoice("x", DeviceFilter(1, room=2))) == []
    assert output.remember(headphones, FilterChoice("x", None)) == []
    assert (desk / "calls.log").read_text().splitlines() == [
        "device set alsa_output.usb-Sennheiser --description HD 600 on USB --class 2 --speaker HD 600 --effect 1",
        "device set alsa_output.usb-Sennheiser --description HD 600 on USB --class 1 --room 2",
        "device forget alsa_output.usb-Sennheiser"]
    (desk / "device-set.rc").write_text("1")
    assert output.remember(headphones, FilterChoice("x", DeviceFilter(1, room=2)))[0].title == \
        "Cannot remember the filter for HD 600 on USB"


def test_switching_names_the_command_and_says_why_it_failed(desk):
    assert output.switch_command(True)[1:] == ("sink", "on")
    assert output.switch_command(False)[1:] == ("sink", "off")
    assert output.switch_done(True, 0, "") == []
    assert output.switch_done(True, 1, "zcctl: sink on: the sink did not appear within 10 s\n") == [
        Message("ZuroControl sound was not switched on", "zcctl: sink on: the sink did not appear within 10 s")]
