# SPDX-License-Identifier: MIT
"""The Output section's state, without GTK: whether ZuroControl sound is on,
the device it reaches, what the engine says it plays, and the filter each
device plays, from the binding's :func:`zurocontrol.sink_status` (or what
a :class:`zurocontrol.SinkWatcher` hands over) and
:func:`zurocontrol.devices`.

Without the sink (zurocontrol-sink not installed, or a zcctl without the
sink command) the section says so and offers nothing to switch.
"""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import zurocontrol
from zurocontrol import CatalogueEntry, SinkStatus

from .viewmodel import Message, effect_label, rate_text, room_name

NOT_INSTALLED = "Not installed: install zurocontrol-sink"


@dataclass(frozen=True)
class Device:
    """An output device: PipeWire's node.name and what people call it."""

    name: str
    description: str

    @property
    def label(self) -> str:
        return self.description or self.name


@dataclass(frozen=True)
class DeviceFilter:
    """The filter remembered for a device (``zcctl device``)."""

    filter_class: int
    speaker_model: str = ""
    room: int = 0
    effect: int = 0


@dataclass(frozen=True)
class FilterChoice:
    """One choice of "When playing to <device>: use …"; None: leave the
    selection as it is."""

    label: str
    filter: Optional[DeviceFilter]


@dataclass(frozen=True)
class OutputState:
    installed: bool
    on: bool
    word: str  # the engine's own word on what it plays
    device: Optional[Device]  # where the sound goes
    devices: Tuple[Device, ...]
    remembered: Dict[str, DeviceFilter]  # by device name
    detail: str = ""  # why the state could not be read in full

    @property
    def device_text(self) -> str:
        if not self.on:
            return "—"
        return self.device.label if self.device else "No device yet"


def _run(arguments: Sequence[str], timeout: float) -> Tuple[Optional[subprocess.CompletedProcess], str]:
    try:
        command = [zurocontrol.zcctl_path(), *arguments]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                              check=False), ""
    except (zurocontrol.ZcctlError, OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)


def _lacks_command(error: zurocontrol.ZcctlError) -> bool:
    # CLI11's answer to a subcommand it does not know.
    return error.returncode == 2 and ("not expected" in error.stderr or "was not found" in error.stderr)


def playing_word(status: SinkStatus, entries: Sequence[CatalogueEntry]) -> str:
    """What the sink's engine says it plays, in words."""
    engine = next((e for e in status.engines if e.pid == status.pid), None) if status.pid is not None else None
    if engine is None:
        return "Starting" if status.running else "Off"
    at = f" at {rate_text(engine.rate)}" if engine.rate > 0 else ""
    if not engine.enabled:
        return "Passing sound through: the engine is switched off"
    if engine.kind == "pass-through":
        return f"Passing sound through: the filter was refused: {engine.refusal}" if engine.refusal \
            else "Passing sound through"
    if engine.kind == "installed":
        entry = next((e for e in entries if e.speaker_model == engine.speaker and e.effect == engine.effect
                      and e.sample_rate == engine.rate), None)
        name = entry.values.get("Model") if entry is not None else None
        what = str(name) if isinstance(name, str) and name else f"effect {engine.effect}"
        return f"Playing {engine.speaker}, {what}{at}"
    if engine.kind == "built-in":
        room_and_rate = zurocontrol.builtin_room(engine.handle) if engine.handle is not None else None
        if room_and_rate:
            return f"Playing the {room_name(room_and_rate[0]).lower()}{at}"
        return f"Playing the built-in filter {engine.handle}{at}"
    return f"Playing {engine.what or 'an unknown filter'}"


def read_output(entries: Sequence[CatalogueEntry], timeout: float = 10.0) -> OutputState:
    """The Output section as the sink and zcctl see it now."""
    try:
        status = zurocontrol.sink_status(timeout=timeout)
    except zurocontrol.ZcctlError as error:
        return output_failed(error)
    return output_state(status, entries, timeout)


def output_state(status: SinkStatus, entries: Sequence[CatalogueEntry], timeout: float = 10.0) -> OutputState:
    """The Output section for this status of the sink (the device table is
    read now)."""
    if not status.installed:
        return OutputState(False, False, NOT_INSTALLED, None, (), _remembered(timeout))
    on = status.running or status.unit_active in ("active", "activating")
    device = Device(status.output.name, status.output.description) if status.output else None
    devices = tuple(Device(d.name, d.description) for d in status.devices)
    word = playing_word(status, entries) if on else "Off"
    return OutputState(True, on, word, device, devices, _remembered(timeout))


def output_failed(error: Exception) -> OutputState:
    """The Output section when the sink's status could not be read."""
    if isinstance(error, zurocontrol.ZcctlError) and not isinstance(error, zurocontrol.ZcctlNotFoundError):
        if _lacks_command(error):
            return OutputState(False, False, NOT_INSTALLED, None, (), {}, "this zcctl has no sink command")
        if error.returncode is not None:
            return OutputState(False, False, "Unknown", None, (), {}, error.stderr or str(error))
    return OutputState(False, False, NOT_INSTALLED, None, (), {}, str(error))


def _remembered(timeout: float) -> Dict[str, DeviceFilter]:
    try:
        return {d.name: DeviceFilter(d.filter_class, d.speaker_model, d.room, d.effect)
                for d in zurocontrol.devices(timeout=timeout)}
    except zurocontrol.ZcctlError:
        return {}


def filter_choices(entries: Sequence[CatalogueEntry]) -> List[FilterChoice]:
    """What a device can be told to play: nothing in particular, a built-in
    room, or an installed speaker model and effect (at whatever rate the
    engine runs)."""
    choices = [FilterChoice("The filter chosen above", None)]
    choices += [FilterChoice(f"{room_name(room)}, built-in" if room else "Room off",
                             DeviceFilter(zurocontrol.FILTER_CLASS_BUILTIN, room=room)) for room in range(4)]
    seen = set()
    for entry in entries:
        if (entry.filter_class != zurocontrol.FILTER_CLASS_INSTALLED or entry.speaker_model is None
                or entry.effect is None or (entry.speaker_model, entry.effect) in seen):
            continue
        seen.add((entry.speaker_model, entry.effect))
        choices.append(FilterChoice(f"{entry.speaker_model}, {effect_label(entry)}",
                                    DeviceFilter(zurocontrol.FILTER_CLASS_INSTALLED, entry.speaker_model,
                                                 effect=entry.effect)))
    return choices


def choice_index(choices: Sequence[FilterChoice], remembered: Optional[DeviceFilter]) -> int:
    """The choice that shows what is remembered; 0 when nothing is."""
    if remembered is None:
        return 0
    for i, choice in enumerate(choices):
        f = choice.filter
        if f is None or f.filter_class != remembered.filter_class:
            continue
        if f.filter_class == zurocontrol.FILTER_CLASS_BUILTIN and f.room == remembered.room:
            return i
        if (f.filter_class == zurocontrol.FILTER_CLASS_INSTALLED
                and (f.speaker_model, f.effect) == (remembered.speaker_model, remembered.effect)):
            return i
    return 0


def switch_command(on: bool) -> Tuple[str, ...]:
    """The command that switches ZuroControl sound on or off (it waits for
    the sink, so the window runs it without blocking)."""
    return (zurocontrol.zcctl_path(), "sink", "on" if on else "off")


def switch_done(on: bool, returncode: int, stderr: str) -> List[Message]:
    if returncode == 0:
        return []
    what = "switched on" if on else "switched off"
    return [Message(f"ZuroControl sound was not {what}", stderr.strip() or f"zcctl exited with {returncode}")]


def remember(device: Device, choice: FilterChoice, timeout: float = 30.0) -> List[Message]:
    """Stores (or forgets) the filter the device plays."""
    if choice.filter is None:
        arguments = ["device", "forget", device.name]
    else:
        f = choice.filter
        arguments = ["device", "set", device.name, "--description", device.description or device.name,
                     "--class", str(f.filter_class)]
        if f.filter_class == zurocontrol.FILTER_CLASS_BUILTIN:
            arguments += ["--room", str(f.room)]
        else:
            arguments += ["--speaker", f.speaker_model, "--effect", str(f.effect)]
    done, failure = _run(arguments, timeout)
    if done is None:
        return [Message(f"Cannot remember the filter for {device.label}", failure)]
    if done.returncode != 0 and not (choice.filter is None and "no entry" in done.stderr):
        return [Message(f"Cannot remember the filter for {device.label}",
                        done.stderr.strip() or f"zcctl exited with {done.returncode}")]
    return []


__all__ = [
    "Device",
    "DeviceFilter",
    "FilterChoice",
    "NOT_INSTALLED",
    "OutputState",
    "choice_index",
    "filter_choices",
    "output_failed",
    "output_state",
    "playing_word",
    "read_output",
    "remember",
    "switch_command",
    "switch_done",
]
