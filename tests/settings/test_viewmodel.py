# SPDX-License-Identifier: MIT
"""The view-model on the real library and zcctl, without a display."""

import os
import queue
import sys
import time
import zipfile

import pytest

import zurocontrol
from conftest import copy_samples, fake_pkexec, float_wave, stored, zcctl
from zurocontrol import RecordedFilter, Selection, Status, ZuroControlError
from zurocontrol_settings import viewmodel
from zurocontrol_settings.viewmodel import Message, SettingsModel

HD600_NEUTRAL = "{C3D2E1F0-5A4B-4C3D-8E9F-0A1B2C3D4E01}"
HD600_CROSSFEED = "{C3D2E1F0-5A4B-4C3D-8E9F-0A1B2C3D4E02}"


@pytest.fixture(autouse=True)
def private_store(tmp_path, monkeypatch):
    registry = tmp_path / "registry"
    registry.mkdir(mode=0o700)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.setenv("ZC_REGISTRY_DIR", str(registry))
    monkeypatch.chdir(cwd)
    return registry


@pytest.fixture
def posted():
    """What the model hands to the user interface's thread."""
    return queue.Queue()


@pytest.fixture
def model(posted):
    library = zurocontrol.Library()
    library.start()
    settings = SettingsModel(library, posted.put)
    yield settings
    settings.close()
    library.stop()


@pytest.fixture
def samples(tmp_path):
    return copy_samples(tmp_path / "filters")


@pytest.fixture
def installed(model, samples):
    for package in samples:
        assert model.install(str(package)) == (None, [])
    return samples


def test_the_models_and_effects_offered_follow_the_catalogue_and_the_rate(model, installed):
    state, messages = model.read()
    assert messages == []
    at_48k = [(c.name, c.available, c.rates) for c in state.models]
    assert at_48k == [("Studio Monitor", True, (48000, 44100)), ("HD 600", True, (48000,))]
    assert [(c.effect, c.label) for c in viewmodel.effect_choices(state.entries, "HD 600", 48000)] == [
        (0, "Neutral (effect 0)"), (1, "Crossfeed (effect 1)")]

    # At 44.1 kHz HD 600 is still offered, and says that it has no filter.
    models = viewmodel.model_choices(state.entries, 44100)
    assert [(c.name, c.available) for c in models] == [("Studio Monitor", True), ("HD 600", False)]
    assert models[1].label == "HD 600 (no filter at this rate)"
    assert viewmodel.effect_choices(state.entries, "HD 600", 44100) == []
    assert [c.label for c in viewmodel.effect_choices(state.entries, "Studio Monitor", 44100)] == [
        "Near field, 44.1 kHz (effect 0)"]


def test_entries_that_cannot_be_selected_are_not_offered(model, tmp_path):
    # Class 1, no speaker model, no rate: installed, never selectable. Two
    # entries with one selection: the first is the one the library picks.
    package = tmp_path / "odd.zcf"
    sections = [
        ("{BUILTIN}", 'FilterClass = 1\nSampleRate = 48000\nSpeakerModel = "Other"\nEffectID = 0\n'),
        ("{NOMODEL}", "FilterClass = 2\nSampleRate = 48000\nEffectID = 0\n"),
        ("{NORATE}", 'FilterClass = 2\nSpeakerModel = "Other"\nEffectID = 0\n'),
        ("{FIRST}", 'FilterClass = 2\nSampleRate = 48000\nSpeakerModel = "Desk"\nEffectID = 3\nModel = "First"\n'),
        ("{SECOND}", 'FilterClass = 2\nSampleRate = 48000\nSpeakerModel = "Desk"\nEffectID = 3\nModel = "Second"\n'),
    ]
    with zipfile.ZipFile(package, "w") as archive:
        archive.writestr("Version.txt", "1.0")
        archive.writestr("odd.zuf", "".join(f'{key}\n{body}FilePath = "f.bin"\n\n' for key, body in sections))
        archive.writestr("f.bin", b"\1\2\3")
    assert model.install(str(package)) == (None, [])
    state, _ = model.read()
    assert len(state.entries) == 5
    assert [c.name for c in state.models] == ["Desk"]
    assert [c.label for c in viewmodel.effect_choices(state.entries, "Desk", 48000)] == ["First (effect 3)"]


@pytest.mark.parametrize("recorded, selection, words", [
    (RecordedFilter("builtin", handle=0), Selection(1, 48000, "", 0, 0), ("Room off", "Built-in pass-through filter")),
    (RecordedFilter("builtin", handle=1), Selection(1, 48000, "", 1, 0),
     ("Small room, built-in", "Made by the engine for 48 kHz")),
    (RecordedFilter("builtin", handle=5), Selection(1, 44100, "", 2, 0),
     ("Medium room, built-in", "Made by the engine for 44.1 kHz")),
    (RecordedFilter("builtin", handle=21), Selection(1, 7000, "", 3, 0),
     ("Large room, built-in", "Made by the engine for 8 kHz")),
    (RecordedFilter("builtin", handle=22), Selection(1, 8000, "", 4, 0),
     ("Built-in filter 22", "Not a room the engine knows")),
    (RecordedFilter("installed", key=HD600_CROSSFEED), Selection(2, 48000, "HD 600", 1, 1),
     ("HD 600, Crossfeed (effect 1)", "Installed filter from ")),
    (RecordedFilter("installed", key="{GONE}"), Selection(2, 48000, "HD 600", 1, 1),
     ("Installed filter no longer in the catalogue", "Its package was removed; choose another filter")),
    (RecordedFilter("none", handle=-1, key=""), Selection(2, 44100, "HD 600", 1, 0),
     ("No filter", "No installed filter for HD 600, effect 0, at 44.1 kHz")),
    (RecordedFilter("none", handle=-1, key=""), Selection(1, 48000, "", 1, 0), ("No filter", "Nothing is selected")),
    (RecordedFilter("unreadable"), Selection(1, 48000, "", 1, 0),
     ("Unreadable selection", "The recorded filter cannot be read")),
])
def test_the_words_for_each_kind_of_selection(model, installed, recorded, selection, words):
    state, _ = model.read()
    now = viewmodel.describe(recorded, selection, True, state.entries)
    assert now.title == words[0]
    assert now.detail.startswith(words[1])
    assert now.rate == viewmodel.rate_text(selection.sample_rate)
    if recorded.key == HD600_CROSSFEED:
        assert now.detail == f"Installed filter from {viewmodel.display_path(str(installed[1]))}"


def test_paths_below_home_are_shown_from_it(monkeypatch):
    monkeypatch.setenv("HOME", "/home/ann")
    assert [viewmodel.display_path(p) for p in ("/home/ann/f/a.zcf", "/home/ann", "/home/anna/a.zcf", "/opt/a.zcf")] \
        == ["~/f/a.zcf", "~", "/home/anna/a.zcf", "/opt/a.zcf"]


@pytest.mark.parametrize("rate, text", [(48000, "48 kHz"), (44100, "44.1 kHz"), (8000, "8 kHz"),
                                        (22050, "22.05 kHz"), (11025, "11.025 kHz"), (44101, "44101 Hz"), (999, "999 Hz"), (0, "0 Hz"), (-5, "-5 Hz")])
def test_rates_in_words(rate, text):
    assert viewmodel.rate_text(rate) == text


def test_choices_go_through_the_setters_into_the_store(model, installed):
    assert model.choose_room(2) == []
    assert (stored("class"), stored("room")) == ("1", "2")
    state, _ = model.read()
    assert (state.builtin_room, state.now_playing.title, state.now_playing.valid) == (2, "Medium room, built-in", True)

    assert model.choose_installed("HD 600", 1) == []
    assert (stored("class"), stored("speaker"), stored("effect")) == ("2", "HD 600", "1")
    assert zurocontrol.recorded_filter().key == HD600_CROSSFEED
    state, _ = model.read()
    assert (state.installed, state.builtin_room) == (True, None)
    assert state.now_playing.title == "HD 600, Crossfeed (effect 1)"

    assert model.choose_room(0) == []
    assert zurocontrol.recorded_filter().handle == 0


def test_nothing_matching_and_errors_come_back_as_status_messages(model, installed):
    # No HD 600 filter at 44.1 kHz: stored, and said with 40's name and sentence.
    zcctl("set", "rate", "44100")
    no_match = Message("StatusNoMatchingFilter (40)", zurocontrol.status_sentence(40))
    assert model.choose_installed("HD 600", 0) == [no_match]
    state, _ = model.read()
    assert (state.now_playing.title, state.now_playing.valid) == ("No filter", False)

    # A stored class of 3 makes every setter refuse with 20.
    assert zcctl("set", "class", "3", check=False).returncode == 1  # stored, and refused
    assert model.choose_installed("Studio Monitor", 0) == [
        Message("StatusRegistryError (20)", zurocontrol.status_sentence(20))]
    assert stored("class") == "3"
    assert model.choose_room(1) == []  # class 1 first, which is allowed again
    # What the binding refuses before the call is said, not raised.
    assert [m.title for m in model.choose_installed("x" * 64, 0)] == ["ValueError"]


@pytest.mark.parametrize("status", list(Status))
def test_every_status_is_told_by_name_number_and_sentence(status):
    message = viewmodel.error_message(ZuroControlError(status, "FilterSetRoomID"))
    assert message.title == f"{status.name} ({int(status)})"
    assert message.detail == zurocontrol.status_sentence(status) and message.detail
    assert str(message) == f"{status.name} ({int(status)}): {message.detail}"


def test_zcctl_failures_are_messages_not_exceptions(model, monkeypatch, tmp_path):
    monkeypatch.setenv("ZC_ZCCTL", str(tmp_path / "no-zcctl"))
    state, messages = model.read()
    assert state is None
    assert [m.title for m in messages] == ["zcctl not found"]
    assert model.check(str(tmp_path / "x.zcf")) == (None, messages)


def test_a_change_by_another_process_is_handed_to_the_ui_thread(model, posted):
    seen = []
    model.on_change(lambda: seen.append(model.library.room))
    model.read()
    zcctl("set", "room", "3")
    deliver = posted.get(timeout=1)  # within a second of zcctl's return
    assert seen == []  # nothing runs on the watcher thread itself
    deliver()
    assert seen == [3]
    # One set may ring twice: what is already posted and not yet run is not posted again.
    zcctl("set", "room", "2")
    first = posted.get(timeout=1)
    time.sleep(0.3)
    assert posted.empty()
    first()
    assert seen == [3, 2]


def test_the_records_rewrite_by_reading_is_not_a_change_to_show(model, posted, installed):
    # Class 2 and nothing matching: every zcctl start rewrites the record
    # (-1, empty), a change the reading itself causes. Passing it on would
    # read again, and so for ever.
    assert model.choose_installed("Nobody", 0)[0].title == "StatusNoMatchingFilter (40)"
    shown = []
    model.on_change(lambda: shown.append(model.read()))
    model.read()  # runs zcctl, which rewrites the record
    posted.get(timeout=5)()
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        try:
            posted.get(timeout=0.1)()
        except queue.Empty:
            pass
    assert shown == []
    zcctl("set", "effect", "4", check=False)  # an attribute (still matching nothing): shown
    posted.get(timeout=5)()
    assert shown and shown[-1][0].selection.effect == 4


def test_install_checks_then_installs_and_uninstalls_directly_when_writable(model, samples, tmp_path):
    check, messages = model.check(str(samples[1]))
    assert messages == [] and check.ok
    lines = viewmodel.findings(check)
    assert lines[0] == "2 filters would be installed."
    assert "• HD 600, Crossfeed (effect 1), 48 kHz" in lines
    assert zurocontrol.list_catalogue() == []  # checking installs nothing

    broken = tmp_path / "broken.zcf"
    broken.write_bytes(b"not a zip archive")
    check, _ = model.check(str(broken))
    assert not check.ok and viewmodel.findings(check)[0] == "Installing would answer StatusPackageOpenFailed (30)."
    assert model.install(str(broken)) == (None, [Message("StatusPackageOpenFailed (30)",
                                                         zurocontrol.status_sentence(30))])

    assert model.install(str(samples[1])) == (None, [])
    assert [e.key for e in zurocontrol.list_catalogue()] == [HD600_NEUTRAL, HD600_CROSSFEED]
    assert model.choose_installed("HD 600", 0) == []
    assert model.uninstall_all() == (None, [])
    assert zurocontrol.list_catalogue() == []
    assert zurocontrol.recorded_filter().kind == "none"  # the library re-resolved


def test_without_write_access_changes_go_through_the_helper(model, samples, private_store, tmp_path, monkeypatch):
    monkeypatch.setattr(zurocontrol, "machine_catalogue_writable", lambda: False)
    granted = fake_pkexec(tmp_path, 'exec "$@"')
    model._pkexec = granted
    # Chosen through a link: the helper opens no link, so it gets the file.
    link = tmp_path / "link.zcf"
    link.symlink_to(samples[1])
    privileged, messages = model.install(str(link))
    assert messages == [] and privileged.argv == (granted, viewmodel.admin_path(), "install",
                                                  os.path.realpath(samples[1]))
    assert zurocontrol.list_catalogue() == []  # nothing ran yet
    assert model.privileged_done(*viewmodel.run_privileged(privileged, timeout=60)) == []
    # What is installed is the helper's own copy, which the user's file no
    # longer reaches.
    copy = private_store / "packages" / samples[1].name
    assert [(e.key, e.package) for e in zurocontrol.list_catalogue()] == [(HD600_NEUTRAL, str(copy)),
                                                                          (HD600_CROSSFEED, str(copy))]
    samples[1].write_bytes(b"changed after the install")
    assert copy.read_bytes()[:2] == b"PK"

    # The helper's own refusal reaches the user as it said it.
    failed, _ = model.install(str(tmp_path / "missing.zcf"))
    code, stderr = viewmodel.run_privileged(failed, timeout=60)
    (message,) = model.privileged_done(code, stderr)
    assert message == Message("The catalogue change failed",
                              f"zurocontrol-admin: {tmp_path / 'missing.zcf'} does not exist")

    assert model.choose_installed("HD 600", 0) == []
    privileged, _ = model.uninstall_all()
    assert privileged.argv[1:] == (viewmodel.admin_path(), "uninstall-all")
    assert model.privileged_done(*viewmodel.run_privileged(privileged, timeout=60)) == []
    assert zurocontrol.list_catalogue() == []
    assert not copy.exists()  # no entry names it any more
    assert zurocontrol.recorded_filter().kind == "none"  # re-resolved: the entry it named is gone


def test_the_helper_is_found_beside_the_installed_zcctl(tmp_path, monkeypatch):
    (tmp_path / "bin").mkdir()
    zcctl_file = tmp_path / "bin" / "zcctl"
    zcctl_file.write_text("#!/bin/sh\n")
    monkeypatch.delenv("ZC_ADMIN", raising=False)
    monkeypatch.setenv("ZC_ZCCTL", str(zcctl_file))
    assert viewmodel.admin_path() == str(tmp_path / "libexec" / "zurocontrol" / "zurocontrol-admin")
    monkeypatch.setenv("ZC_ADMIN", "/opt/zc/admin")
    assert viewmodel.admin_path() == "/opt/zc/admin"


@pytest.mark.parametrize("code, start", [(126, "The administrator password was not given"),
                                         (127, "The system's policy refused the change")])
def test_a_refusal_by_polkit_is_a_clear_message(model, samples, tmp_path, monkeypatch, code, start):
    monkeypatch.setattr(zurocontrol, "machine_catalogue_writable", lambda: False)
    model._pkexec = fake_pkexec(tmp_path, f"echo refused >&2; exit {code}")
    privileged, _ = model.install(str(samples[0]))
    (message,) = model.privileged_done(*viewmodel.run_privileged(privileged, timeout=60))
    assert message.title == "Not authorised" and message.detail.startswith(start)
    assert zurocontrol.list_catalogue() == []


def test_the_real_pkexec_without_polkit_refuses_at_once(model, monkeypatch):
    # No system bus to reach polkit at: pkexec must give up, not wait. The
    # command is harmless should it be allowed after all.
    pkexec = "/usr/bin/pkexec"
    if not os.access(pkexec, os.X_OK):
        pytest.skip("pkexec is not installed")
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zurocontrol-test")
    code, stderr = viewmodel.run_privileged(viewmodel.Privileged((pkexec, sys.executable, "-c", "0"), "test"),
                                            timeout=30)  # TimeoutExpired: it waited
    assert code in (viewmodel.PKEXEC_DISMISSED, viewmodel.PKEXEC_NOT_AUTHORIZED), stderr
    assert model.privileged_done(code, stderr)[0].title == "Not authorised"


def test_importing_asks_first_what_the_files_tell(model, installed, tmp_path):
    (tmp_path / "hp.wav").write_bytes(float_wave(96000, [1.0, 0.5]))
    (tmp_path / "L.wav").write_bytes(float_wave(48000, [1.0]))
    (tmp_path / "R.wav").write_bytes(float_wave(48000, [0.5]))
    (tmp_path / "bad.wav").write_bytes(b"RIFF\4\0\0\0WAVE")
    state, _ = model.read()

    # The selected speaker model; its effects 0 and 1 are taken at 48 kHz.
    selection = state.selection._replace(speaker_model="HD 600")
    one = viewmodel.import_defaults([str(tmp_path / "hp.wav")], selection, state.entries)
    assert one.request == viewmodel.ImportRequest((str(tmp_path / "hp.wav"),), "HD 600", 2, "hp",
                                                  (44100, 48000, 96000), False)
    assert (one.file_rates, one.channels, one.problem, one.can_pair) == ((96000,), (1,), None, False)
    # Nothing selected: the file's name is the model, and effect 0 is free.
    fresh = viewmodel.import_defaults([str(tmp_path / "hp.wav")], selection._replace(speaker_model=""), state.entries)
    assert (fresh.request.speaker_model, fresh.request.effect) == ("hp", 0)

    pair = viewmodel.import_defaults([str(tmp_path / "L.wav"), str(tmp_path / "R.wav")], selection, state.entries)
    assert pair.can_pair and pair.request.pair and pair.problem is None

    same_rate = viewmodel.import_defaults([str(tmp_path / "L.wav"), str(tmp_path / "hp.wav"), str(tmp_path / "R.wav")],
                                          selection, state.entries)
    assert same_rate.problem.startswith("Two of the files are at the same rate")
    bad = viewmodel.import_defaults([str(tmp_path / "bad.wav")], selection, state.entries)
    assert bad.problem == "bad.wav: malformed: no fmt chunk"
    missing = viewmodel.import_defaults([str(tmp_path / "gone.wav")], selection, state.entries)
    assert missing.problem == "gone.wav: No such file or directory"


def test_an_import_is_kept_among_the_users_filters_and_installs(model, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    (tmp_path / "L.wav").write_bytes(float_wave(48000, [1.0]))
    (tmp_path / "R.wav").write_bytes(float_wave(48000, [0.5]))
    request = viewmodel.ImportRequest((str(tmp_path / "L.wav"), str(tmp_path / "R.wav")), "Desk", 0, "My desk/pair",
                                      (44100, 48000), pair=True)
    package, messages = model.import_responses(request)
    assert messages == []
    assert package == str(tmp_path / "data" / "zurocontrol" / "filters" / "My-desk-pair.zcf")
    check = zurocontrol.check_package(package)
    assert check.ok and sorted(e.sample_rate for e in check.entries) == [44100, 48000]
    assert {e.values.get("Model") for e in check.entries} == {"My desk/pair"}
    # A second import of the same name never replaces the first package.
    again, _ = model.import_responses(request)
    assert again.endswith("My-desk-pair-2.zcf") and os.path.exists(package)

    assert model.install(package) == (None, [])
    state, _ = model.read()
    assert [p.path for p in state.packages] == [package]

    refused, messages = model.import_responses(viewmodel.ImportRequest(
        (str(tmp_path / "L.wav"),), 'Say "hi"', 0, "x", (48000,)))
    assert refused is None
    assert messages == [Message("The impulse response was not imported",
                                'zcctl: import: the speaker model "Say \\"hi\\"" holds a double quote, which a '
                                "filter description cannot carry")]


def test_the_response_drawn_is_computed_from_the_filter_delivered(model, installed, tmp_path):
    headphones = str(installed[1])
    crossfeed = viewmodel.now_playing_response(
        RecordedFilter("installed", key=HD600_CROSSFEED, package=headphones, member="hd600-crossfeed.wav"), 48000)
    assert [p.name for p in crossfeed.response.paths] == ["left to left", "left to right", "right to left",
                                                           "right to right"]
    assert crossfeed.note == "True stereo, 48 kHz"
    # The crossfeed paths lie well below the direct ones at high frequencies.
    assert crossfeed.response.paths[1].magnitude_db[-1] < crossfeed.response.paths[0].magnitude_db[-1] - 20

    flat = viewmodel.now_playing_response(RecordedFilter("builtin", handle=0), 44100)
    assert flat.response.frequencies[-1] == 22050 and max(abs(flat.response.paths[0].magnitude_db)) < 1e-9
    room = viewmodel.now_playing_response(RecordedFilter("builtin", handle=3), 48000)
    assert room.response is None and room.note == "Built-in rooms are made by the engine at its own rate"
    missing = viewmodel.now_playing_response(
        RecordedFilter("installed", key="{X}", package=headphones, member="nothing.wav"), 48000)
    assert missing.response is None and "holds no member 'nothing.wav'" in missing.note
    gone = viewmodel.now_playing_response(
        RecordedFilter("installed", key="{X}", package=str(tmp_path / "gone.zcf"), member="a.wav"), 48000)
    assert gone.response is None and gone.note.startswith("Cannot read ") and "No such file" in gone.note
