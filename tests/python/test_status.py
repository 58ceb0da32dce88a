# SPDX-License-Identifier: MIT
"""The status table the binding was built with, against the C header."""

import os
import pickle
import subprocess
import types
from pathlib import Path

import pytest

import zurocontrol
from zurocontrol import Status, ZuroControlError
from zurocontrol._status_table import SENTENCES


def _load_generator():
    path = Path(__file__).resolve().parents[2] / "python" / "statusgen.py"
    module = types.ModuleType("statusgen")
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


statusgen = _load_generator()


def c_table():
    """The table as the C preprocessor expands ZC_STATUS_LIST."""
    helper = os.environ.get("ZC_STATUS_TABLE")
    if not helper:
        pytest.skip("ZC_STATUS_TABLE does not name the built status table printer")
    out = subprocess.run([helper], capture_output=True, text=True, check=True).stdout
    return [(int(code), name, sentence) for code, name, sentence in
            (line.split("\t") for line in out.splitlines())]


def test_python_table_is_the_headers():
    # A hand-edited, stale or misparsed table fails here.
    python = [(int(s), s.name, SENTENCES[s]) for s in Status]
    assert python == c_table()
    assert set(SENTENCES) == {int(s) for s in Status}


@pytest.mark.parametrize("status, operation, text", [
    (10, "FilterGetRoomID", "FilterGetRoomID: StatusNotInitialised (10): the library is not started"),
    (33, None, 'StatusPackageVersionMismatch (33): the package has no version member, or it is not "1.0"'),
    (99, "THRequestCurrentFilter", "THRequestCurrentFilter: Status? (99): a status the library does not define"),
])
def test_error_names_status_and_sentence(status, operation, text):
    error = ZuroControlError(status, operation)
    assert str(error) == text
    assert error.status == status and error.operation == operation
    assert error.name == zurocontrol.status_name(status)
    assert error.sentence == zurocontrol.status_sentence(status)
    assert isinstance(error.status, Status) == (status != 99)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.status, copy.operation, str(copy)) == (error.status, error.operation, str(error))


HEADER = """
#define ZC_STATUS_LIST(X) \\
    X(0, StatusOk, "success") \\
    X(7, StatusTwoParts, "a \\"quoted\\" " \\
      "sentence") \\
    X(8, StatusLast, "last")

typedef enum ZCStatus { Unrelated = 1 } ZCStatus;
"""


def test_generator_joins_and_unescapes_literals():
    assert statusgen.parse_status_table(HEADER) == [
        (0, "StatusOk", "success"), (7, "StatusTwoParts", 'a "quoted" sentence'), (8, "StatusLast", "last")]


@pytest.mark.parametrize("header, complaint", [
    ("#define OTHER(X) X(0, StatusOk, \"success\")", "has no"),
    ('#define ZC_STATUS_LIST(X) X(0, StatusOk, "success") X(1 StatusBad, "x")', "unexpected text"),
    ('#define ZC_STATUS_LIST(X) X(1, StatusOne, "one")', "begin with StatusOk"),
    ('#define ZC_STATUS_LIST(X) X(0, StatusOk, "a") X(0, StatusAgain, "b")', "repeats"),
    ('#define ZC_STATUS_LIST(X) X(0, StatusOk, "a\\x41")', "unsupported escape"),
])
def test_generator_refuses_what_it_cannot_read(header, complaint):
    with pytest.raises(ValueError, match=complaint):
        statusgen.parse_status_table(header)


def c_builtin_table():
    """The built-in filters as the C preprocessor expands the header's macros."""
    helper = os.environ.get("ZC_STATUS_TABLE")
    if not helper:
        pytest.skip("ZC_STATUS_TABLE does not name the built table printer")
    out = subprocess.run([helper, "builtin"], capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    rates = tuple(int(rate) for kind, index, rate in (r for r in rows if r[0] == "rate"))
    assert [int(r[1]) for r in rows if r[0] == "rate"] == list(range(len(rates)))
    rooms = next(int(r[1]) for r in rows if r[0] == "rooms")
    pass_through = next(int(r[1]) for r in rows if r[0] == "pass")
    handles = {(int(r[1]), int(r[2])): int(r[3]) for r in rows if r[0] == "handle"}
    return rates, rooms, pass_through, handles


def test_builtin_filters_are_the_headers():
    rates, rooms, pass_through, handles = c_builtin_table()
    assert (zurocontrol.BUILTIN_RATES, zurocontrol.BUILTIN_ROOM_COUNT, zurocontrol.PASS_THROUGH_HANDLE) == (
        rates, rooms, pass_through)
    # Every handle of the header's rule is its room at its rate, and only those.
    assert {handle: zurocontrol.builtin_room(handle) for handle in handles.values()} == {
        handle: (room, rates[index]) for (room, index), handle in handles.items()}
    last = max(handles.values())
    for handle in (pass_through, -1, last + 1, 1 << 31):
        assert zurocontrol.builtin_room(handle) is None, handle


BUILTIN = """
#define ZC_BUILTIN_RATE_LIST(X) \\
    X(0, 48000) X(1, 44100) \\
    X(2, 8000)
#define ZC_BUILTIN_RATE_COUNT 3
#define ZC_BUILTIN_ROOM_COUNT 2
#define ZC_PASS_THROUGH_HANDLE 0
"""


def test_generator_reads_the_builtin_table():
    assert statusgen.parse_builtin_table(BUILTIN) == ((48000, 44100, 8000), 2, 0)


@pytest.mark.parametrize("edit, complaint", [
    (("X(1, 44100)", "X(1, 44100) junk"), "unexpected text"),
    (("X(1, 44100)", "X(3, 44100)"), "count up from 0"),
    (("X(1, 44100)", "X(1, 96000)"), "descending"),
    (("ZC_BUILTIN_RATE_COUNT 3", "ZC_BUILTIN_RATE_COUNT 4"), "the list has 3"),
    (("#define ZC_BUILTIN_ROOM_COUNT 2", ""), "has no"),
])
def test_generator_refuses_a_builtin_table_it_cannot_read(edit, complaint):
    header = BUILTIN.replace(*edit)
    assert header != BUILTIN
    with pytest.raises(ValueError, match=complaint):
        statusgen.parse_builtin_table(header)
