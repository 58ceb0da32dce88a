# SPDX-License-Identifier: MIT
"""The binding's exceptions."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

from ._status_table import SENTENCES, Status

__all__ = [
    "LibraryNotFoundError",
    "ZuroControlError",
    "status_name",
    "status_sentence",
]

# What zcctl says of a code outside the header's table.
_UNKNOWN_NAME = "Status?"
_UNKNOWN_SENTENCE = "a status the library does not define"


def status_name(status: int) -> str:
    """The header's name of a status code ("StatusNotInitialised")."""
    try:
        return Status(status).name
    except ValueError:
        return _UNKNOWN_NAME


def status_sentence(status: int) -> str:
    """The header's sentence of a status code ("the library is not started")."""
    return SENTENCES.get(status, _UNKNOWN_SENTENCE)


class ZuroControlError(Exception):
    """A call of the C interface answered a status other than StatusOk.

    ``status`` is the code (a :class:`Status` member when the header knows
    it), ``name`` and ``sentence`` are the header's, and ``operation`` names
    the C function that answered. ``str()`` reads as zcctl writes statuses:
    ``"FilterGetRoomID: StatusNotInitialised (10): the library is not started"``.
    """

    status: int
    name: str
    sentence: str
    operation: Optional[str]

    def __init__(self, status: int, operation: Optional[str] = None) -> None:
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        self.name = status_name(status)
        self.sentence = status_sentence(status)
        self.operation = operation
        text = f"{self.name} ({int(status)}): {self.sentence}"
        super().__init__(f"{operation}: {text}" if operation else text)

    def __reduce__(self) -> Tuple[Any, ...]:  # keeps the two arguments through pickling
        return (type(self), (int(self.status), self.operation))


class LibraryNotFoundError(OSError):
    """libzurocontrol could not be loaded, or what was loaded is not it.

    ``tried`` names what was tried: the path in ``ZC_LIB``, or the SONAME
    ``libzurocontrol.so.1`` looked up by the dynamic loader.
    """

    tried: Sequence[str]

    def __init__(self, message: str, tried: Sequence[str]) -> None:
        super().__init__(message)
        self.tried = tuple(tried)
