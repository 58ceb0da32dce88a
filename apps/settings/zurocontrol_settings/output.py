# SPDX-License-Identifier: MIT
"""The Output section's state, without GTK: whether ZuroControl sound is on,
the device it reaches, what the engine says it plays, and the filter each
device plays, read from ``zcctl sink status --json`` and ``zcctl device
list --json``.

Without the sink (zurocontrol-sink not installed, or a zcctl without the
sink command) the section says so and offers nothing to switch.
"""

from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import zurocontrol
from zurocontrol import CatalogueEntry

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


def _lacks_command(done: subprocess.CompletedProcess) -> bool:
    # CLI11's answer to a subcommand it does not know.
    return done.returncode == 2 and ("not expected" in done.stderr or "was not found" in done.stderr)


def playing_word(status: Dict[str, Any], entries: Sequence[CatalogueEntry]) -> str:
    """What the sink's engine says it plays, in words."""
    engine = next((e for e in status.get("engines", []) if e.get("pid") == status.get("pid")), None)
    if engine is None:
        return "Starting" if status.get("running") else "Off"
    playing = engine.get("playing") or {}
    refusal = (engine.get("refusal") or {}).get("reason")
    kind = playing.get("kind")
    rate = engine.get("rate")
    at = f" at {rate_text(int(rate))}" if isinstance(rate, int) and rate > 0 else ""
    if not engine.get("enabled", True):
        return "Passing sound through: the engine is switched off"
    if kind == "pass-through":
        return f"Passing sound through: the filter was refused: {refusal}" if refusal else "Passing sound through"
    if kind == "installed":
        speaker, effect = str(playing.get("speaker", "")), playing.get("effect")
        entry = next((e for e in entries if e.speaker_model == speaker and e.effect == effect
                      and e.sample_rate == rate), None)
        name = entry.values.get("Model") if entry is not None else None
        what = str(name) if isinstance(name, str) and name else f"effect {effect}"
        return f"Playing {speaker}, {what}{at}"
    if kind == "built-in":
        handle = playing.get("handle")
        room_and_rate = zurocontrol.builtin_room(handle) if isinstance(handle, int) else None
        if room_and_rate:
            return f"Playing the {room_name(room_and_rate[0]).lower()}{at}"
        return f"Playing the built-in filter {handle}{at}"
    return f"Playing {playing.get('what') or 'an unknown filter'}"


def read_output(entries: Sequence[CatalogueEntry], timeout: float = 10.0) -> OutputState:
    """The Output section as the sink and zcctl see it now."""
    done, failure = _run(["sink", "status", "--json"], timeout)
    if done is None:
        return OutputState(False, False, NOT_INSTALLED, None, (), {}, failure)
    if _lacks_command(done):
        return OutputState(False, False, NOT_INSTALLED, None, (), {}, "this zcctl has no sink command")
    try:
        status = json.loads(done.stdout)
        unit = status["unit"]
    except (ValueError, KeyError, TypeError):
        return OutputState(False, False, "Unknown", None, (), {}, done.stderr.strip() or "zcctl sink status failed")
    running = bool(status.get("running"))
    # zcctl says whether the sink's program is there; one that does not
    # say leaves the unit's words: no unit file and nothing running.
    installed = status.get("installed")
    if installed is False or (installed is None and not running and unit.get("active") != "active"
                              and unit.get("enabled") in ("not-found", "unknown")):
        return OutputState(False, False, NOT_INSTALLED, None, (), _remembered(timeout))
    on = running or unit.get("active") in ("active", "activating")
    output = status.get("output")
    device = Device(str(output["name"]), str(output.get("description", ""))) if isinstance(output, dict) else None
    devices = tuple(Device(str(d["name"]), str(d.get("description", ""))) for d in status.get("devices", [])
                    if isinstance(d, dict) and "name" in d)
    word = playing_word(status, entries) if on else "Off"
    return OutputState(True, on, word, device, devices, _remembered(timeout))


def _remembered(timeout: float) -> Dict[str, DeviceFilter]:
    done, _ = _run(["device", "list", "--json"], timeout)
    if done is None or done.returncode != 0:
        return {}
    try:
        return {str(d["name"]): DeviceFilter(int(d["class"]), str(d.get("speaker", "")), int(d.get("room", 0)),
                                             int(d.get("effect", 0)))
                for d in json.loads(done.stdout)["devices"]}
    except (ValueError, KeyError, TypeError):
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
    "playing_word",
    "read_output",
    "remember",
    "switch_command",
    "switch_done",
]
