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
