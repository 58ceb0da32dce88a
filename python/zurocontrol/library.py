# SPDX-License-Identifier: MIT
"""The library in this process: start and stop, the selection, the
catalogue exports, delivery and the two callbacks."""

from __future__ import annotations

import atexit
import ctypes
import enum
import logging
import os
import threading
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union

from . import _native
from .errors import ZuroControlError
from ._status_table import BUILTIN_RATES, BUILTIN_ROOM_COUNT, PASS_THROUGH_HANDLE, Status

__all__ = [
    "Delivery",
    "FilterDataError",
    "Library",
    "Selection",
    "SetResult",
    "interface_version",
    "BUILTIN_RATES",
    "BUILTIN_ROOM_COUNT",
    "PASS_THROUGH_HANDLE",
    "builtin_room",
    "FILTER_CLASS_BUILTIN",
    "FILTER_CLASS_INSTALLED",
    "SOURCE_BUILTIN",
    "SOURCE_INSTALLED",
]

log = logging.getLogger("zurocontrol")

FILTER_CLASS_BUILTIN = 1
FILTER_CLASS_INSTALLED = 2
SOURCE_BUILTIN = 0
SOURCE_INSTALLED = 2


def builtin_room(handle: int) -> Optional[Tuple[int, int]]:
    """The room (1 to BUILTIN_ROOM_COUNT) and rate of a built-in filter's
    handle; None for the pass-through handle and for a handle that names no
    room. The inverse of the header's rule: handle = room + BUILTIN_ROOM_COUNT
    x the index of the rate in BUILTIN_RATES."""
    if handle <= PASS_THROUGH_HANDLE:
        return None
    room, index = (handle - 1) % BUILTIN_ROOM_COUNT + 1, (handle - 1) // BUILTIN_ROOM_COUNT
    return (room, BUILTIN_RATES[index]) if index < len(BUILTIN_RATES) else None


# A speaker model is at most 63 bytes; the library would cut a longer one.
SPEAKER_MODEL_MAX = _native.SPEAKER_MODEL_SIZE - 1

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ChangeCallback = Callable[[], Any]
LoadCallback = Callable[["Delivery"], Optional[bool]]


def _check(status: int, operation: str) -> None:
    if status != Status.StatusOk:
        raise ZuroControlError(status, operation)


def interface_version() -> "tuple[int, int]":
    """The interface version of the loaded library, (1, 0); no start needed."""
    major, minor = ctypes.c_int32(), ctypes.c_int32()
    _check(_native.library().GetZuroControlVersion(ctypes.byref(major), ctypes.byref(minor)),
           "GetZuroControlVersion")
    return major.value, minor.value


class SetResult(enum.Enum):
    """What a selection setter's value did to the selected filter.

    The value is the C status. ``bool(result)`` is True only for CHANGED,
    so ``if library.set("room", 2):`` reads "if the selected filter
    changed"; compare with the members to tell the other two apart.
    """

    #: StatusOk (0): stored; the selection designates another filter now.
    CHANGED = 0
    #: StatusNoMatchingFilter (40): stored; class 2 and no installed filter
    #: matches, so nothing is selected now (whatever was before).
    NO_MATCHING_FILTER = 40
    #: StatusSelectionUnchanged (41): stored; the same filter is selected.
    UNCHANGED = 41

    def __bool__(self) -> bool:
        return self is SetResult.CHANGED

    @property
    def status(self) -> Status:
        """The C status this result stands for."""
        return Status(self.value)


class Selection(NamedTuple):
    """The five selection attributes, read one after the other."""

    filter_class: int
    sample_rate: int
    speaker_model: str
    room: int
    effect: int


class FilterDataError(LookupError):
    """Kept for callers written against 1.0, which caught it around
    :attr:`Delivery.data`. The load callback now carries the length, so
    nothing raises it any more.
    """


class Delivery:
    """One call of the load callback: the filter the engine is handed.

    A built-in filter has ``source`` SOURCE_BUILTIN (0), its ``handle`` and
    a ``length`` of 0; an installed filter has ``source`` SOURCE_INSTALLED
    (2) and ``length`` bytes in the library's buffer, readable only while
    the callback runs: read them there with :attr:`data` or :meth:`read`.
    Afterwards both raise; a :attr:`data` already read stays.
    """

    def __init__(self, source: int, address: Optional[int], length: int, handle: int, flags: int) -> None:
        self.source = source
        self.handle = handle
        self.flags = flags
        #: The exact number of bytes of the installed filter's data, as the
        #: library passes it; 0 for a built-in filter.
        self.length = length
        self._address = address
        self._open = True
        self._data: Optional[bytes] = None

    def __repr__(self) -> str:
        if self.is_builtin:
            return f"<Delivery built-in filter {self.handle}>"
        return f"<Delivery installed filter of {self.length} bytes{'' if self._open else ' (ended)'}>"

    @property
    def is_builtin(self) -> bool:
        return self.source == SOURCE_BUILTIN

    @property
    def is_installed(self) -> bool:
        return self.source == SOURCE_INSTALLED

    def _buffer(self) -> int:
        if not self.is_installed or self._address is None:
            raise ValueError("a built-in filter is delivered by its handle and has no bytes")
        if not self._open:
            raise ValueError("the delivered bytes are valid only while the load callback runs")
        return self._address

    def read(self, size: int) -> bytes:
        """Copies the first ``size`` bytes of the installed filter's data.

        Raises ValueError for a built-in filter, after the callback has
        returned, or for more bytes than the delivery holds
        (:attr:`length`).
        """
        address = self._buffer()
        if size < 0:
            raise ValueError("size must not be negative")
        if size > self.length:
            raise ValueError(f"the delivered data holds {self.length} bytes, not {size}")
        return ctypes.string_at(address, size)

    @property
    def data(self) -> bytes:
        """The installed filter's bytes, all :attr:`length` of them, as the
        package member holds them. Read it during the callback; the copy
        stays afterwards."""
        if self._data is None:
            self._data = self.read(self.length)
        return self._data


class _Process:
    """The library's state in this process, which every Library shares.

    The C library keeps one started flag and one pair of callbacks per
    process; so does this. A ctypes callback object must outlive every call
    the library may still make through it: the registered ones are kept
    here, and a replaced one until the next stop, since a change pass or a
    delivery on another thread may have read the old pointer just before
    it was replaced, and a stop waits for the watcher thread.
    """

    def __init__(self) -> None:
        # start() and stop(), which callbacks never call.
        self.lifecycle = threading.Lock()
        # The callback objects; never held while the library waits for its
        # watcher thread, whose callback may be registering another.
        self.lock = threading.Lock()
        self.started = False
        self.change_thunk: Any = None
        self.load_thunk: Any = None
        self.retired: List[Any] = []
        self.local = threading.local()

    def in_callback(self) -> bool:
        return getattr(self.local, "depth", 0) > 0


_process = _Process()


def _guard_callback_thread(what: str) -> None:
    # The library's stop waits for the watcher thread, which would be
    # waiting for this very callback; and a start waits for the lock of a
    # stop in progress.
    if _process.in_callback():
        raise RuntimeError(f"{what} cannot be called from a ZuroControl callback: it would wait for itself")


def _call_guarded(function: Callable[..., Any], what: str, consequence: str,
                  *arguments: Any) -> "tuple[bool, Any]":
    """Calls a client's callback on the library's behalf: (True, its result),
    or (False, None) when it raised, which is logged and goes no further."""
    local = _process.local
    local.depth = getattr(local, "depth", 0) + 1
    try:
        return True, function(*arguments)
    except BaseException:  # nothing may cross into C
        try:
            log.exception("%s %r raised%s", what, function, consequence)
        except BaseException:
            pass
        return False, None
    finally:
        local.depth -= 1


def _change_thunk(callback: ChangeCallback) -> Any:
    def trampoline(_user_value: int) -> None:
        _call_guarded(callback, "the change callback", "")

    return _native.CHANGE_CALLBACK(trampoline)


def _load_thunk(callback: LoadCallback) -> Any:
    def trampoline(source: int, address: Optional[int], length: int, handle: int, flags: int) -> int:
        delivery = Delivery(source, address, length, handle, flags)
        try:
            returned, answer = _call_guarded(callback, "the load callback", ": the filter is refused", delivery)
        finally:
            delivery._open = False
        if returned and (answer is True or answer is None):
            return 0
        if returned and answer is not False:
            try:
                log.error("the load callback %r returned %r, not True, False or None: the filter is refused",
                          callback, answer)
            except BaseException:
                pass
        return 1

    return _native.LOAD_EX_CALLBACK(trampoline)


def _int32(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not -2**31 <= value < 2**31:
        raise OverflowError(f"{what} {value} does not fit a signed 32-bit integer")
    return value


def _speaker_bytes(value: Any) -> bytes:
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, bytes):
        data = value
    else:
        raise TypeError(f"speaker_model must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError("speaker_model must not contain a NUL character")
    if len(data) > SPEAKER_MODEL_MAX:
        # The library would store the first 63 bytes, which need not be the
        # text asked for (or even whole UTF-8).
        raise ValueError(f"speaker_model is {len(data)} bytes; the library keeps at most {SPEAKER_MODEL_MAX}")
    return data


def _path_bytes(path: PathLike) -> bytes:
    data = os.fsencode(path)
    if b"\0" in data:
        raise ValueError("a package path must not contain a NUL character")
    return data


# The setter of each selection attribute.
_SETTERS = {
    "filter_class": "FilterSetClass",
    "sample_rate": "FilterSetSampleRate",
    "speaker_model": "FilterSetSpkModel",
    "room": "FilterSetRoomID",
    "effect": "FilterSetEffectID",
}


class Library:
    """libzurocontrol in this process.

    The C library has one state per process: every Library object is a
    handle to it, and only one start is in force at a time (a second
    :meth:`start` raises StatusAlreadyInitialised). Use it as a context
    manager, or call :meth:`start` and :meth:`stop`::

        with zurocontrol.Library() as library:
            library.room = 2
            if library.set("sample_rate", 44100):
                print("the selected filter changed")

    Every call on a library that is not started raises ZuroControlError
    with StatusNotInitialised. A start scans the process's current
    directory and its Filters sub-directory for packages and installs
    them. A library still started when the interpreter exits is stopped
    then. Constructing one loads libzurocontrol (LibraryNotFoundError when
    it cannot).
    """

    def __init__(self) -> None:
        self._lib = _native.library()

    # Lifecycle.

    def start(self) -> None:
        """Starts the library (ZCInitialise)."""
        _guard_callback_thread("start()")
        with _process.lifecycle:
            _check(self._lib.ZCInitialise(), "ZCInitialise")
            _process.started = True

    def stop(self) -> None:
        """Stops the library (ZCUninitialise); waits for a callback running.

        The load callback is cleared, as the C library clears it; the change
        callback stays registered and is called again after a later start.
        """
        _guard_callback_thread("stop()")
        with _process.lifecycle:
            status = self._lib.ZCUninitialise()
            _process.started = False
            if status == Status.StatusOk:
                # The watcher has ended and the load callback is cleared:
                # nothing calls the replaced callbacks any more.
                with _process.lock:
                    _process.retired.clear()
                    _process.load_thunk = None
            _check(status, "ZCUninitialise")

    @property
    def started(self) -> bool:
        """Whether the library is started in this process (by any Library)."""
        return _process.started

    def __enter__(self) -> "Library":
        self.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if _process.started:
            self.stop()

    # Selection.

    def _get_number(self, getter: str) -> int:
        value = ctypes.c_int32()
        _check(getattr(self._lib, getter)(ctypes.byref(value)), getter)
        return value.value

    def _get_speaker_model(self) -> str:
        buffer = ctypes.create_string_buffer(_native.SPEAKER_MODEL_SIZE)
        _check(self._lib.FilterGetSpkModel(buffer), "FilterGetSpkModel")
        return buffer.value.decode("utf-8", "surrogateescape")

    def set(self, name: str, value: Union[int, str, bytes]) -> SetResult:
        """Stores one selection attribute and tells what happened to the filter.

        ``name`` is "filter_class", "sample_rate", "speaker_model", "room" or
        "effect". The library re-resolves the selection at once; the result
        tells the three outcomes apart (SetResult.CHANGED, UNCHANGED,
        NO_MATCHING_FILTER), and is true only when the selected filter
        changed. Any other status raises ZuroControlError: StatusRegistryError
        also when the stored class is neither 1 nor 2 (the value is stored
        all the same). Numbers must fit 32 signed bits (OverflowError); a
        speaker model is str (UTF-8) or bytes of at most 63 bytes without NUL
        (ValueError).
        """
        try:
            setter = _SETTERS[name]
        except (KeyError, TypeError):
            raise ValueError(f"no selection attribute {name!r}; one of {', '.join(_SETTERS)}") from None
        argument = _speaker_bytes(value) if name == "speaker_model" else _int32(value, name)
        status = getattr(self._lib, setter)(argument)
        if status in (Status.StatusOk, Status.StatusSelectionUnchanged, Status.StatusNoMatchingFilter):
            return SetResult(status)
        raise ZuroControlError(status, setter)

    @property
    def filter_class(self) -> int:
        """``FilterClass``: 1 selects a built-in filter, 2 an installed one."""
        return self._get_number("FilterGetClass")

    @filter_class.setter
    def filter_class(self, value: int) -> None:
        self.set("filter_class", value)

    @property
    def sample_rate(self) -> int:
        """``SampleRate`` in Hz (default 48000)."""
        return self._get_number("FilterGetSampleRate")

    @sample_rate.setter
    def sample_rate(self, value: int) -> None:
        self.set("sample_rate", value)

    @property
    def speaker_model(self) -> str:
        """``SpeakerModel`` (default empty); bytes that are not UTF-8 come
        back as surrogate escapes, so that they can be set again unchanged."""
        return self._get_speaker_model()

    @speaker_model.setter
    def speaker_model(self, value: Union[str, bytes]) -> None:
        self.set("speaker_model", value)

    @property
    def room(self) -> int:
        """``RoomID`` (default 1); chooses among built-in filters only."""
        return self._get_number("FilterGetRoomID")

    @room.setter
    def room(self, value: int) -> None:
        self.set("room", value)

    @property
    def effect(self) -> int:
        """``EffectID`` (default 0); chooses among installed filters only."""
        return self._get_number("FilterGetEffectID")

    @effect.setter
    def effect(self, value: int) -> None:
        self.set("effect", value)

    def selection(self) -> Selection:
        """The five attributes (one call each, so not one snapshot)."""
        return Selection(self.filter_class, self.sample_rate, self.speaker_model, self.room, self.effect)

    def is_valid(self) -> bool:
        """Whether the record designates a built-in filter, or an installed
        filter whose catalogue entry exists (FilterIsValid)."""
        valid = ctypes.c_int32()
        _check(self._lib.FilterIsValid(ctypes.byref(valid)), "FilterIsValid")
        return valid.value != 0

    # Catalogue.

    def install(self, path: PathLike, overwrite: bool = False) -> None:
        """Installs a package's descriptions into the catalogue (InstallFilters).

        A relative path is taken from the current directory; every entry
        records the package's full path, and the package must stay there.
        With ``overwrite`` an entry of the same key is replaced; without it
        the existing entry stays. Installing does not re-resolve the
        selection. Any status but StatusOk raises ZuroControlError, also
        when earlier descriptions of the package were installed.
        """
        _check(self._lib.InstallFilters(_path_bytes(path), None, 1 if overwrite else 0), "InstallFilters")

    def uninstall(self, filter_class: Optional[int] = None) -> None:
        """Removes every catalogue entry, or those whose FilterClass is
        ``filter_class`` (UninstallFilters, UninstallFiltersByClass); the
        selection is re-resolved when it no longer designates a usable
        filter."""
        if filter_class is None:
            _check(self._lib.UninstallFilters(), "UninstallFilters")
        else:
            _check(self._lib.UninstallFiltersByClass(_int32(filter_class, "filter_class")),
                   "UninstallFiltersByClass")

    # Delivery and callbacks.

    def request_filter(self) -> None:
        """Delivers the current filter to the load callback now, on this
        thread (THRequestCurrentFilter). StatusLoadFailed when no load
        callback is registered or it refused the filter."""
        _check(self._lib.THRequestCurrentFilter(), "THRequestCurrentFilter")

    def on_change(self, callback: Optional[ChangeCallback]) -> None:
        """Registers ``callback()`` for every change of the selection, by
        any process; None removes it (RegisterChangeCallback).

        It runs on the library's watcher thread, holding the GIL, after the
        delivery of that change. A GUI must hand the news to its own thread
        (GLib.idle_add for GTK). It may call the selection and catalogue
        methods, never start() or stop() (RuntimeError). An exception is
        logged to the "zurocontrol" logger and goes no further. The
        registration stays across stop() and start(), as in C. Raises
        StatusNotInitialised while the library is not started.
        """
        with _process.lock:
            thunk = _change_thunk(callback) if callback is not None else None
            pointer = thunk if thunk is not None else _native.CHANGE_CALLBACK(0)  # NULL
            _check(self._lib.RegisterChangeCallback(pointer, 0), "RegisterChangeCallback")
            if _process.change_thunk is not None:
                _process.retired.append(_process.change_thunk)
            _process.change_thunk = thunk

    def on_load(self, callback: Optional[LoadCallback]) -> None:
        """Registers ``callback(delivery)`` as the engine's load callback;
        None removes it (THRegisterLoadFilterEx, the form that carries the
        length of an installed filter's data).

        It receives a :class:`Delivery` after every change of the selection
        (on the watcher thread) and on :meth:`request_filter` (on the caller's
        thread), possibly on both at once. It returns True or None to accept
        the filter and False to refuse it; an exception, or any other
        result, is logged to the "zurocontrol" logger and refuses it. Like
        on_change, it must not call start() or stop(). stop() clears it.
        Raises StatusNotInitialised while the library is not started.
        """
        with _process.lock:
            thunk = _load_thunk(callback) if callback is not None else None
            pointer = thunk if thunk is not None else _native.LOAD_EX_CALLBACK(0)  # NULL
            _check(self._lib.THRegisterLoadFilterEx(pointer), "THRegisterLoadFilterEx")
            if _process.load_thunk is not None:
                _process.retired.append(_process.load_thunk)
            _process.load_thunk = thunk


@atexit.register
def _stop_at_exit() -> None:
    # The watcher thread must not call into an interpreter that is going away.
    if _process.started and not _process.in_callback():
        try:
            Library().stop()
        except Exception:
            log.exception("stopping the library at exit failed")
