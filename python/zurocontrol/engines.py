# SPDX-License-Identifier: MIT
"""What the engines play and the desktop's ZuroControl sink, through zcctl.

Every running engine instance (the LV2 plugin in zurocontrol-sink, a DAW,
jalv) keeps a small JSON file under ``$XDG_RUNTIME_DIR/zurocontrol/``, and
zurocontrol-sink keeps ``sink.json`` there. Other processes write them, so
they are read by zcctl, whose reader checks every field
(``zcctl engines --json``, ``zcctl sink status --json``); this module turns
its answers into objects. :class:`EngineWatcher` calls back when any of
those files changes: it polls the folder's listing (names, sizes and
modification times) every ``interval`` seconds on a thread of its own and
asks zcctl again only when the listing changed.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

from .catalogue import _query

__all__ = ["DeviceChoice", "Engine", "EngineWatcher", "SinkDevice", "SinkStatus", "devices", "engines",
           "forget_device", "remember_device", "runtime_directory", "sink_status"]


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

    ``installed`` is False when the zurocontrol-sink package is not there.

    ``rate``, ``quantum``, ``latency`` and ``playing`` come from the sink's
    own engine and are None while it has none.
    """

    installed: bool
    unit_active: str
    unit_enabled: str
    running: bool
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

    return SinkStatus(installed=bool(d["installed"]), unit_active=str(d["unit"]["active"]), unit_enabled=str(d["unit"]["enabled"]),
                      running=bool(d["running"]), exists=bool(d["sink"]["exists"]), state=str(d["sink"]["state"]),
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


class EngineWatcher:
    """Calls ``callback(engines())`` on its own thread whenever an engine or
    the sink starts, stops or changes what it says, and once at the start.

    A zcctl failure is handed to ``on_error`` (or dropped without one) and
    the watch goes on. Use it as a context manager, or call :meth:`stop`.
    """

    def __init__(self, callback: Callable[[List[Engine]], None], *, interval: float = 0.5,
                 on_error: Optional[Callable[[Exception], None]] = None) -> None:
        self._callback = callback
        self._interval = interval
        self._on_error = on_error
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, name="zurocontrol-engines", daemon=True)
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
                    st = entry.stat(follow_symlinks=False)
                    listing.append((entry.name, st.st_mtime_ns, st.st_size))
        except OSError:
            return ()
        return tuple(sorted(listing))

    def _run(self) -> None:
        seen: Optional[Tuple[Tuple[str, int, int], ...]] = None
        while not self._stopping.is_set():
            listing = self._listing()
            if listing != seen:
                seen = listing
                try:
                    self._callback(engines())
                except Exception as error:  # noqa: BLE001 - handed to the caller
                    if self._on_error:
                        self._on_error(error)
            self._stopping.wait(self._interval)

    def stop(self) -> None:
        self._stopping.set()
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def __enter__(self) -> "EngineWatcher":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

