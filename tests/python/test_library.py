# SPDX-License-Identifier: MIT
"""Library: start and stop, the selection, the setters' results."""

import pytest

import zurocontrol
from zurocontrol import SetResult, Status, ZuroControlError


def test_interface_version_needs_no_start():
    assert zurocontrol.interface_version() == (1, 0)


def test_selection_round_trip(library):
    assert library.selection() == (1, 48000, "", 1, 0)
    library.filter_class = 2
    library.sample_rate = 44100
    library.speaker_model = "Über 600"
    library.room = -3
    library.effect = 7
    assert library.selection() == zurocontrol.Selection(2, 44100, "Über 600", -3, 7)
    # What was set through a second Library is what the first reads: one
    # state per process.
    assert zurocontrol.Library().room == -3
    library.speaker_model = b"\xff\xfe raw"  # not UTF-8: given back exactly
    assert library.speaker_model.encode("utf-8", "surrogateescape") == b"\xff\xfe raw"
    library.speaker_model = library.speaker_model
    assert library.speaker_model.encode("utf-8", "surrogateescape") == b"\xff\xfe raw"
    library.speaker_model = "x" * 63
    assert library.speaker_model == "x" * 63
    for extreme in (-2**31, 2**31 - 1):
        library.sample_rate = extreme
        assert library.sample_rate == extreme


def test_setter_results_tell_changed_unchanged_and_no_match(library):
    steps = [
        ("room", 2, SetResult.CHANGED),               # built-in handle 2
        ("room", 2, SetResult.UNCHANGED),
        ("sample_rate", 44100, SetResult.CHANGED),    # handle 5
        ("sample_rate", 44000, SetResult.UNCHANGED),  # nearest rate is still 44100
        ("effect", 3, SetResult.UNCHANGED),           # not used by built-in filters
        ("filter_class", 2, SetResult.NO_MATCHING_FILTER),  # empty catalogue
        ("effect", 4, SetResult.NO_MATCHING_FILTER),
        ("filter_class", 1, SetResult.CHANGED),
    ]
    for name, value, expected in steps:
        result = library.set(name, value)
        assert result is expected, (name, value)
        assert bool(result) == (expected is SetResult.CHANGED)
        assert result.status == expected.value
        assert getattr(library, name) == value
    assert SetResult.NO_MATCHING_FILTER.status is Status.StatusNoMatchingFilter
    assert SetResult.UNCHANGED.status is Status.StatusSelectionUnchanged


def test_validity_follows_the_record(library):
    assert library.is_valid()      # the start resolved the defaults: built-in 1
    library.filter_class = 2       # no installed filter matches
    assert not library.is_valid()
    library.filter_class = 1
    assert library.is_valid()


def test_class_neither_1_nor_2_raises_and_is_stored(library):
    library.room = 2
    with pytest.raises(ZuroControlError) as raised:
        library.set("filter_class", 3)
    assert raised.value.status == Status.StatusRegistryError
    assert raised.value.operation == "FilterSetClass"
    assert library.filter_class == 3
    with pytest.raises(ZuroControlError, match=r"StatusRegistryError \(20\)"):
        library.room = 1  # a property setter raises as set() does
    assert library.is_valid()  # the record stayed the built-in filter


@pytest.mark.parametrize("name, value, error", [
    ("rooms", 1, ValueError),
    ("room", 2**31, OverflowError),
    ("effect", -2**31 - 1, OverflowError),
    ("room", True, TypeError),
    ("sample_rate", 44100.0, TypeError),
    ("speaker_model", 600, TypeError),
    ("speaker_model", "x" * 64, ValueError),
    ("speaker_model", "é" * 32, ValueError),  # 64 bytes in UTF-8
    ("speaker_model", "a\0b", ValueError),
])
def test_arguments_the_library_would_alter_are_refused(library, name, value, error):
    before = library.selection()
    with pytest.raises(error):
        library.set(name, value)
    assert library.selection() == before


def call_every_operation(lib):
    """Each operation once; returns the operations that did not raise 10."""
    operations = {
        "filter_class": lambda: lib.filter_class,
        "sample_rate": lambda: lib.sample_rate,
        "speaker_model": lambda: lib.speaker_model,
        "room": lambda: lib.room,
        "effect": lambda: lib.effect,
        "set room": lambda: lib.set("room", 2),
        "speaker_model =": lambda: setattr(lib, "speaker_model", "x"),
        "is_valid": lib.is_valid,
        "install": lambda: lib.install("missing.zcf"),
        "uninstall": lib.uninstall,
        "uninstall 2": lambda: lib.uninstall(2),
        "request_filter": lib.request_filter,
        "on_change": lambda: lib.on_change(lambda: None),
        "on_load": lambda: lib.on_load(lambda d: True),
        "stop": lib.stop,
    }
    answered = []
    for name, call in operations.items():
        try:
            call()
            answered.append(name)
        except ZuroControlError as error:
            assert (error.status, error.name, error.sentence) == (
                Status.StatusNotInitialised, "StatusNotInitialised", "the library is not started"), name
            assert str(error).endswith("StatusNotInitialised (10): the library is not started")
    return answered


def test_a_library_not_started_answers_not_initialised():
    lib = zurocontrol.Library()
    assert not lib.started
    assert call_every_operation(lib) == []
    lib.start()
    assert lib.started
    lib.room = 3
    lib.stop()
    assert not lib.started
    assert call_every_operation(lib) == []
    with lib:  # started again: the stored selection is still there
        assert lib.room == 3
    assert not lib.started


def test_second_start_raises_already_initialised(library):
    with pytest.raises(ZuroControlError) as raised:
        zurocontrol.Library().start()
    assert raised.value.status == Status.StatusAlreadyInitialised
    assert library.started


def test_context_manager_stops_even_after_an_error():
    with pytest.raises(KeyError):
        with zurocontrol.Library() as lib:
            lib.room = 2
            raise KeyError("boom")
    assert not lib.started
    # A stop inside the block leaves nothing for the exit to do.
    with zurocontrol.Library() as lib:
        lib.stop()
    assert not lib.started
