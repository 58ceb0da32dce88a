# SPDX-License-Identifier: MIT
"""What the engines play and the desktop's ZuroControl sink, through zcctl.

Every running engine instance (the LV2 plugin in zurocontrol-sink, a DAW,
jalv) keeps a small JSON file under ``$XDG_RUNTIME_DIR/zurocontrol/``, and
zurocontrol-sink keeps ``sink.json`` there. Other processes write them, so
they are read by zcctl, whose reader checks every field
(``zcctl engines --json``, ``zcctl sink status --json``); this module turns
its answers into objects. :class:`EngineWatcher` and :class:`SinkWatcher`
call back when any of those files changes: on a thread of their own they
wait for the folder to change (inotify; where there is none, they look at
its listing every ``interval`` seconds) and ask zcctl again only when the
listing (names, sizes and modification times of the JSON files) changed.
"""

from __future__ import annotations

import ctypes
import errno
import os
import select
import struct
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, Generic, List, Optional, Tuple, TypeVar

from .catalogue import _query

__all__ = ["DeviceChoice", "Engine", "EngineWatcher", "SinkDevice", "SinkStatus", "SinkWatcher", "devices",
           "engines", "forget_device", "remember_device", "runtime_directory", "sink_status"]


@dataclass(frozen=True)
class Engine:
    """One engine instance, as it last said of itself.

    ``kind`` is "pass-through", "built-in" (``handle``) or "installed"
    (``speaker`` and ``effect`` of the selection it was delivered for);
    ``what`` says it in words ("installed filter (48000 Hz, true stereo,
    2048 frames)"). ``cycle`` is the frames of the host's last cycle (the
    quantum), ``block`` the longest it promised, ``latency`` the frames of
    delay the engine adds. ``refusal`` is the last filter it refused and
    why, or None.
    """

    pid: int
    instance: int
    host: str
    rate: int
    block: int
    cycle: int
    latency: int
    enabled: bool
    kind: str
    what: str
    handle: Optional[int]
    speaker: Optional[str]
    effect: Optional[int]
    refusal: Optional[str]
    late_cycles: int
    nonfinite_blocks: int
    updated: int

    @property
    def passing_through(self) -> bool:
        return not self.enabled or self.kind == "pass-through"


def _engine(e: Any) -> Engine:
    playing = e["playing"]
    refusal = e["refusal"]
    return Engine(pid=int(e["pid"]), instance=int(e["instance"]), host=str(e["host"]), rate=int(e["rate"]),
                  block=int(e["block"]), cycle=int(e["cycle"]), latency=int(e["latency"]),
                  enabled=bool(e["enabled"]), kind=str(playing["kind"]), what=str(playing["what"]),
                  handle=int(playing["handle"]) if "handle" in playing else None,
                  speaker=str(playing["speaker"]) if "speaker" in playing else None,
                  effect=int(playing["effect"]) if "effect" in playing else None,
                  refusal=str(refusal["reason"]) if refusal else None, late_cycles=int(e["late_cycles"]),
                  nonfinite_blocks=int(e["nonfinite_blocks"]), updated=int(e["updated"]))


def engines(*, timeout: Optional[float] = 10) -> List[Engine]:
    """Every live engine instance of this user, by pid and instance."""
    return _query(["engines", "--json"], lambda d: [_engine(e) for e in d["engines"]], timeout)


@dataclass(frozen=True)
class SinkDevice:
    name: str          #: PipeWire's node.name, what ``zcctl device`` keys on
    description: str   #: what people know it by


@dataclass(frozen=True)
class SinkStatus:
    """``zcctl sink status --json``: the unit, the sink and where it plays.

    ``installed`` is False when the zurocontrol-sink package is not there
    (a zcctl too old to say is taken at the unit's word: no unit file and
    nothing running). ``pid`` is the sink's process while it runs: the
    engine of that pid among ``engines`` is the sink's own.

    ``rate``, ``quantum``, ``latency`` and ``playing`` come from the sink's
    own engine and are None while it has none.
    """

    installed: bool
    unit_active: str
    unit_enabled: str
    running: bool
    pid: Optional[int]
    exists: bool
    state: str
    carries_sound: bool
    streams: Tuple[str, ...]
    output: Optional[SinkDevice]
    devices: Tuple[SinkDevice, ...]
    rate: Optional[int]
    quantum: Optional[int]
    latency: Optional[int]
    playing: Optional[str]
    engines: Tuple[Engine, ...]


def _sink(d: Any) -> SinkStatus:
    def device(x: Any) -> SinkDevice:
        return SinkDevice(str(x["name"]), str(x["description"]))

    unit_active, unit_enabled, running = str(d["unit"]["active"]), str(d["unit"]["enabled"]), bool(d["running"])
    if "installed" in d:
        installed = bool(d["installed"])
    else:
        installed = running or unit_active == "active" or unit_enabled not in ("not-found", "unknown")
    pid = d.get("pid")
    return SinkStatus(installed=installed, unit_active=unit_active, unit_enabled=unit_enabled, running=running,
                      pid=int(pid) if running and pid is not None else None,
                      exists=bool(d["sink"]["exists"]), state=str(d["sink"]["state"]),
                      carries_sound=bool(d["carries_sound"]), streams=tuple(str(s["name"]) for s in d["streams"]),
                      output=device(d["output"]) if d["output"] else None,
                      devices=tuple(device(x) for x in d["devices"]),
                      rate=d["rate"], quantum=d["quantum"], latency=d["latency"], playing=d["playing"],
                      engines=tuple(_engine(e) for e in d["engines"]))


def sink_status(*, timeout: Optional[float] = 10) -> SinkStatus:
    """Whether the ZuroControl sink runs, and what it does."""
    return _query(["sink", "status", "--json"], _sink, timeout)


@dataclass(frozen=True)
class DeviceChoice:
    """The selection an output device plays (``zcctl device``): when the
    sink's output reaches the device named ``name`` (PipeWire's
    node.name), this selection is applied."""

    name: str
    description: str
    filter_class: int
    speaker_model: str
    room: int
    effect: int


def _choice(d: Any) -> DeviceChoice:
    return DeviceChoice(str(d["name"]), str(d["description"]), int(d["class"]), str(d["speaker"]), int(d["room"]),
                        int(d["effect"]))


def devices(*, timeout: Optional[float] = 10) -> List[DeviceChoice]:
    """Every output device that has a selection of its own."""
    return _query(["device", "list", "--json"], lambda d: [_choice(x) for x in d["devices"]], timeout)


def remember_device(name: str, *, description: Optional[str] = None, filter_class: Optional[int] = None,
                    speaker_model: Optional[str] = None, room: Optional[int] = None, effect: Optional[int] = None,
                    timeout: Optional[float] = 10) -> DeviceChoice:
    """Keeps a selection for the device: what is given, the rest taken from
    the selection playing now (so ``remember_device(name)`` keeps what
    plays). Returns the entry as stored."""
    arguments = ["device", "set", "--json"]
    for option, value in (("--description", description), ("--class", filter_class),
                          ("--speaker", speaker_model), ("--room", room), ("--effect", effect)):
        if value is not None:
            arguments += [option, str(value)]
    return _query([*arguments, "--", name], _choice, timeout)


def forget_device(name: str, *, timeout: Optional[float] = 10) -> None:
    """Removes the device's entry (ZcctlError when it has none)."""
    _query(["device", "forget", "--json", "--", name], lambda d: None, timeout)


def runtime_directory() -> Optional[str]:
    """Where engines and the sink keep their files, or None without
    ``XDG_RUNTIME_DIR``."""
    run = os.environ.get("XDG_RUNTIME_DIR")
    return os.path.join(run, "zurocontrol") if run and os.path.isabs(run) else None


class _Inotify:
    """The folder's changes through Linux's inotify, read by hand (libc
    through ctypes); OSError where there is none."""

    CLOSE_WRITE, MOVED_FROM, MOVED_TO, CREATE, DELETE = 0x8, 0x40, 0x80, 0x100, 0x200
    DELETE_SELF, MOVE_SELF, IGNORED, ONLYDIR = 0x400, 0x800, 0x8000, 0x01000000
    _EVENT = struct.Struct("iIII")  # wd, mask, cookie, length of the name that follows

    def __init__(self) -> None:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            self._add = libc.inotify_add_watch
            self._remove = libc.inotify_rm_watch
            init = libc.inotify_init1
        except (OSError, AttributeError) as error:
            raise OSError(errno.ENOSYS, f"no inotify: {error}") from error
        self._add.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        self._remove.argtypes = [ctypes.c_int, ctypes.c_int]
        self.fd = init(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def add(self, path: str, mask: int) -> Optional[int]:
        """The watch's descriptor, or None when the path cannot be watched."""
        wd = self._add(self.fd, os.fsencode(path), mask)
        return wd if wd >= 0 else None

    def remove(self, wd: int) -> None:
        self._remove(self.fd, wd)

    def gone(self) -> List[int]:
        """Reads every pending event; the watches that ended, or that follow
        a folder moved away."""
        ended: List[int] = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return ended
            at = 0
            while at + self._EVENT.size <= len(data):
                wd, mask, _cookie, length = self._EVENT.unpack_from(data, at)
                at += self._EVENT.size + length
                if mask & (self.IGNORED | self.MOVE_SELF):
                    ended.append(wd)

    def close(self) -> None:
        os.close(self.fd)


T = TypeVar("T")


class _RuntimeWatcher(Generic[T]):
    """Calls ``callback(read())`` on its own thread at the start and whenever
    a JSON file of the runtime folder appears, changes or goes."""

    # The folder's files are replaced by a rename; the folder itself may
    # come after the watch, and go.
    _FOLDER = (_Inotify.CREATE | _Inotify.DELETE | _Inotify.MOVED_FROM | _Inotify.MOVED_TO | _Inotify.CLOSE_WRITE
               | _Inotify.DELETE_SELF | _Inotify.MOVE_SELF | _Inotify.ONLYDIR)
    _PARENT = _Inotify.CREATE | _Inotify.MOVED_TO | _Inotify.ONLYDIR

    def __init__(self, read: Callable[[], T], callback: Callable[[T], None], interval: float,
                 on_error: Optional[Callable[[Exception], None]]) -> None:
        self._read = read
        self._callback = callback
        self._interval = interval
        self._on_error = on_error
        self._stopping = threading.Event()
        self._again = threading.Event()
        self._wake_lock = threading.Lock()
        self._wake_read, self._wake_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._run, name="zurocontrol-runtime", daemon=True)
        self._thread.start()

    @staticmethod
    def _listing() -> Tuple[Tuple[str, int, int], ...]:
        folder = runtime_directory()
        if not folder:
            return ()
        listing = []
        try:
            with os.scandir(folder) as entries:
                for entry in entries:
                    # Not the files being written (.tmp) nor the locks.
                    if entry.name.endswith(".json"):
                        st = entry.stat(follow_symlinks=False)
                        listing.append((entry.name, st.st_mtime_ns, st.st_size))
        except OSError:
            return ()
        return tuple(sorted(listing))

    def _arm(self, notify: _Inotify, watches: Dict[str, int]) -> bool:
        """Watches the folder, or its parent while it is missing; False when
        neither can be watched."""
        folder = runtime_directory()
        if not folder:
            return False
        if "folder" not in watches:
            if "parent" not in watches:
                wd = notify.add(os.path.dirname(folder), self._PARENT)
                if wd is not None:
                    watches["parent"] = wd
            # After the parent's watch: a folder made meanwhile is seen.
            wd = notify.add(folder, self._FOLDER)
            if wd is not None:
                watches["folder"] = wd
        if "folder" in watches and "parent" in watches:
            # The parent (all of XDG_RUNTIME_DIR) is busy: watched only
            # while the folder is missing.
            notify.remove(watches.pop("parent"))
        return bool(watches)

    def _wait(self, notify: Optional[_Inotify], watches: Dict[str, int]) -> None:
        """Until the folder changes, refresh or stop is called; without a
        watch, ``interval`` at the most."""
        watched = notify.fd if notify is not None and self._arm(notify, watches) else None
        ready, _, _ = select.select([self._wake_read] + ([watched] if watched is not None else []), [], [],
                                    None if watched is not None else self._interval)
        if self._wake_read in ready:
            try:
                os.read(self._wake_read, 4096)
            except BlockingIOError:
                pass
        if notify is not None and watched in ready:
            # A writer's create, write and rename come together: one look after.
            self._stopping.wait(0.01)
            for wd in notify.gone():
                for name in [n for n, w in watches.items() if w == wd]:
                    del watches[name]
                    notify.remove(wd)

    def _run(self) -> None:
        try:
            notify: Optional[_Inotify] = _Inotify()
        except OSError:
            notify = None
        watches: Dict[str, int] = {}
        seen: Optional[Tuple[Tuple[str, int, int], ...]] = None
        try:
            while not self._stopping.is_set():
                if notify is not None:
                    self._arm(notify, watches)  # before the look: no change falls between
                listing = self._listing()
                # Cleared before the read, which answers every refresh asked
                # until now.
                again = self._again.is_set()
                self._again.clear()
                if listing != seen or again:
                    seen = listing
                    try:
                        self._callback(self._read())
                    except Exception as error:  # noqa: BLE001 - handed to the caller
                        if self._on_error:
                            self._on_error(error)
                if not self._stopping.is_set():
                    self._wait(notify, watches)
        finally:
            if notify is not None:
                notify.close()
            os.close(self._wake_read)

    def refresh(self) -> None:
        """Reads and calls back once more, soon, whether or not a file
        changed: after a change that the files do not show (a unit
        started). Calls back in order, on the watcher's thread."""
        self._again.set()
        self._wake()

    def _wake(self, last: bool = False) -> None:
        # Under the lock: once closed, the descriptor's number may be another
        # file's.
        with self._wake_lock:
            if self._wake_write < 0:
                return
            try:
                os.write(self._wake_write, b"x")
            except BlockingIOError:
                pass  # full: it wakes already
            if last:
                os.close(self._wake_write)
                self._wake_write = -1

    def stop(self) -> None:
        """Ends the watch; from another thread, waits until its callback
        has returned."""
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._wake(last=True)
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def __enter__(self) -> "_RuntimeWatcher[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class EngineWatcher(_RuntimeWatcher[List[Engine]]):
    """Calls ``callback(engines())`` on its own thread whenever an engine or
    the sink starts, stops or changes what it says, and once at the start.

    A zcctl failure is handed to ``on_error`` (or dropped without one) and
    the watch goes on. ``interval`` is how often the folder is looked at
    where inotify is missing. Use it as a context manager, or call
    :meth:`stop`.
    """

    def __init__(self, callback: Callable[[List[Engine]], None], *, interval: float = 0.5,
                 on_error: Optional[Callable[[Exception], None]] = None) -> None:
        super().__init__(engines, callback, interval, on_error)


class SinkWatcher(_RuntimeWatcher[SinkStatus]):
    """Calls ``callback(sink_status())`` as :class:`EngineWatcher` calls with
    the engines: the sink's status holds the engines too."""

    def __init__(self, callback: Callable[[SinkStatus], None], *, interval: float = 0.5,
                 on_error: Optional[Callable[[Exception], None]] = None) -> None:
        super().__init__(sink_status, callback, interval, on_error)
