# SPDX-License-Identifier: MIT
"""What the settings window shows and does, without a widget in sight.

The window reads a :class:`State` and calls the choice and catalogue
methods of :class:`SettingsModel`; every failure comes back as a
:class:`Message` (a status's name and sentence), never as an exception.
Nothing here imports GTK, so the tests run it without a display.
"""

from __future__ import annotations

import os
import subprocess
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Sequence, Tuple, Union

import zurocontrol
from zurocontrol import CatalogueEntry, CheckedEntry, InstalledPackage, PackageCheck, RecordedFilter, SetResult

if TYPE_CHECKING:
    from zurocontrol.response import FrequencyResponse

# The built-in rooms by RoomID; 0 is the pass-through filter.
ROOMS: Tuple[Tuple[int, str], ...] = ((0, "Off"), (1, "Small room"), (2, "Medium room"), (3, "Large room"))
# The rates of the built-in filters, as the library's header gives them.
BUILTIN_RATES = zurocontrol.BUILTIN_RATES

# The rates an imported response gets entries for unless the user says
# otherwise, beside its own: the two every device offers.
IMPORT_RATES = (44100, 48000)
# The rates offered when importing.
IMPORT_RATE_CHOICES = (44100, 48000, 88200, 96000, 176400, 192000)

# pkexec's own exit statuses, as its manual gives them.
PKEXEC_DISMISSED = 126
PKEXEC_NOT_AUTHORIZED = 127


def admin_path() -> str:
    """The helper pkexec runs as root, which can only install or uninstall
    packages: ``ZC_ADMIN``, or else zurocontrol-admin in the libexec
    directory of the prefix zcctl is installed in."""
    named = os.environ.get("ZC_ADMIN")
    if named:
        return named
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(zurocontrol.zcctl_path())))
    return os.path.join(prefix, "libexec", "zurocontrol", "zurocontrol-admin")


def rate_text(rate: int) -> str:
    """48000 -> "48 kHz", 11025 -> "11.025 kHz"; an odd rate in Hz."""
    if rate >= 1000 and rate % 5 == 0:
        return f"{rate / 1000:g} kHz"
    return f"{rate} Hz"


def display_path(path: str) -> str:
    """A path as a desktop shows it: the home directory as "~"."""
    home = os.path.expanduser("~")
    if home not in ("", "/") and (path == home or path.startswith(home.rstrip("/") + "/")):
        return "~" + path[len(home.rstrip("/")):]
    return path


def room_name(room: int) -> str:
    return dict(ROOMS).get(room, f"Room {room}")


@dataclass(frozen=True)
class Message:
    """One thing to tell the user: a title and a sentence."""

    title: str
    detail: str = ""

    def __str__(self) -> str:
        return f"{self.title}: {self.detail}" if self.detail else self.title


def status_message(status: int) -> Message:
    """A status as its name (and number) and its sentence."""
    title = f"{zurocontrol.status_name(status)} ({int(status)})"
    return Message(title, zurocontrol.status_sentence(status))


def error_message(error: BaseException) -> Message:
    """What the user is told of any failure the binding raises."""
    if isinstance(error, zurocontrol.ZuroControlError):
        return status_message(error.status)
    if isinstance(error, zurocontrol.ZcctlNotFoundError):
        return Message("zcctl not found", str(error))
    if isinstance(error, zurocontrol.ZcctlError):
        return Message("zcctl failed", str(error))
    if isinstance(error, zurocontrol.LibraryNotFoundError):
        return Message("ZuroControl library not found", str(error))
    return Message(type(error).__name__, str(error))


def result_message(result: SetResult) -> Optional[Message]:
    """A setter's result that the user must hear of: only 40."""
    if result is SetResult.NO_MATCHING_FILTER:
        return status_message(result.status)
    return None


@dataclass(frozen=True)
class NowPlaying:
    """The recorded filter in words."""

    title: str
    detail: str
    valid: bool
    rate: str


@dataclass(frozen=True)
class ModelChoice:
    """A speaker model of the class-2 entries; ``available`` when it has an
    entry at the current rate."""

    name: str
    available: bool
    rates: Tuple[int, ...]

    @property
    def label(self) -> str:
        if self.available:
            return self.name
        return f"{self.name} (no filter at this rate)"


@dataclass(frozen=True)
class EffectChoice:
    effect: int
    label: str


def _selectable(entry: CatalogueEntry) -> bool:
    return (entry.filter_class == zurocontrol.FILTER_CLASS_INSTALLED and entry.speaker_model is not None
            and entry.sample_rate is not None and entry.effect is not None)


def model_choices(entries: Sequence[CatalogueEntry], rate: int) -> List[ModelChoice]:
    """Every speaker model an installed filter names, in catalogue order."""
    rates: Dict[str, List[int]] = {}
    for entry in entries:
        if _selectable(entry):
            assert entry.speaker_model is not None and entry.sample_rate is not None
            found = rates.setdefault(entry.speaker_model, [])
            if entry.sample_rate not in found:
                found.append(entry.sample_rate)
    return [ModelChoice(name, rate in found, tuple(sorted(found, reverse=True))) for name, found in rates.items()]


def effect_label(entry: Union[CatalogueEntry, CheckedEntry]) -> str:
    assert entry.effect is not None
    name = entry.values.get("Model")
    return f"{name} (effect {entry.effect})" if isinstance(name, str) and name else f"Effect {entry.effect}"


def effect_choices(entries: Sequence[CatalogueEntry], model: str, rate: int) -> List[EffectChoice]:
    """The effects of a speaker model at a rate; the first entry of each
    effect is the one the library selects, so it names the effect."""
    effects: Dict[int, EffectChoice] = {}
    for entry in entries:
        if _selectable(entry) and entry.speaker_model == model and entry.sample_rate == rate:
            assert entry.effect is not None
            effects.setdefault(entry.effect, EffectChoice(entry.effect, effect_label(entry)))
    return sorted(effects.values(), key=lambda choice: choice.effect)


def describe(recorded: RecordedFilter, selection: zurocontrol.Selection, valid: bool,
             entries: Sequence[CatalogueEntry]) -> NowPlaying:
    """The filter the selection designates, in words."""
    rate = rate_text(selection.sample_rate)
    if recorded.kind == "builtin" and recorded.handle is not None:
        handle = recorded.handle
        if handle == zurocontrol.PASS_THROUGH_HANDLE:
            return NowPlaying("Room off", "Built-in pass-through filter", valid, rate)
        room_and_rate = zurocontrol.builtin_room(handle)
        if room_and_rate:
            room, room_rate = room_and_rate
            return NowPlaying(f"{room_name(room)}, built-in",
                              f"Made by the engine for {rate_text(room_rate)}", valid, rate)
        return NowPlaying(f"Built-in filter {handle}", "Not a room the engine knows", valid, rate)
    if recorded.kind == "installed":
        entry = next((e for e in entries if e.key == recorded.key), None)
        if entry is None:
            return NowPlaying("Installed filter no longer in the catalogue",
                              "Its package was removed; choose another filter", valid, rate)
        title = f"{entry.speaker_model or 'Unnamed model'}, {effect_label(entry) if entry.effect is not None else 'no effect'}"
        package = display_path(entry.package) if entry.package else "an unknown package"
        return NowPlaying(title, f"Installed filter from {package}", valid, rate)
    if recorded.kind == "unreadable":
        return NowPlaying("Unreadable selection", "The recorded filter cannot be read", valid, rate)
    if selection.filter_class == zurocontrol.FILTER_CLASS_INSTALLED:
        model = selection.speaker_model or "no speaker model"
        return NowPlaying("No filter",
                          f"No installed filter for {model}, effect {selection.effect}, at {rate}", valid, rate)
    return NowPlaying("No filter", "Nothing is selected", valid, rate)


@dataclass(frozen=True)
class State:
    """Everything the window shows, read in one go."""

    selection: zurocontrol.Selection
    now_playing: NowPlaying
    entries: Tuple[CatalogueEntry, ...]
    packages: Tuple[InstalledPackage, ...]
    models: Tuple[ModelChoice, ...]
    effects: Tuple[EffectChoice, ...]
    recorded: RecordedFilter = RecordedFilter("none")

    @property
    def builtin_room(self) -> Optional[int]:
        """The room chosen, while a built-in filter is."""
        if self.selection.filter_class == zurocontrol.FILTER_CLASS_BUILTIN:
            return self.selection.room
        return None

    @property
    def installed(self) -> bool:
        return self.selection.filter_class == zurocontrol.FILTER_CLASS_INSTALLED


def findings(check: PackageCheck) -> List[str]:
    """What ``zcctl check`` found, as lines to show before installing."""
    lines = []
    if check.ok:
        count = len(check.entries)
        lines.append(f"{count} filter would be installed." if count == 1 else f"{count} filters would be installed.")
    else:
        lines.append(f"Installing would answer {check.status_name} ({check.status}).")
    for entry in check.entries:
        model = entry.speaker_model or "no speaker model"
        rate = rate_text(entry.sample_rate) if entry.sample_rate is not None else "no rate"
        lines.append(f"• {model}, {effect_label(entry) if entry.effect is not None else 'no effect'}, {rate}")
    for problem in check.problems:
        where = ": ".join(part for part in (problem.member, f"line {problem.line}" if problem.line else "") if part)
        lines.append(f"{problem.severity}: {where + ': ' if where else ''}{problem.message}")
    return lines


def filters_directory() -> str:
    """Where imported packages are kept: they must stay where they were
    installed from, so not in a temporary or download folder."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "zurocontrol", "filters")


def _file_stem(name: str) -> str:
    kept = "".join(c if c.isascii() and (c.isalnum() or c in "-_") else "-" for c in name)
    return "-".join(part for part in kept.split("-") if part)[:64] or "filter"


@dataclass(frozen=True)
class ImportRequest:
    """What the import dialog asks for: the files (two mono files are a
    left/right pair when ``pair``), the speaker model and effect the
    entries are for, a readable name and the rates."""

    files: Tuple[str, ...]
    speaker_model: str
    effect: int
    name: str
    rates: Tuple[int, ...]
    pair: bool = False


@dataclass(frozen=True)
class ImportDefaults:
    """The import dialog's first answers, read from the files; ``problem``
    says why the files cannot be imported as they are, when they cannot."""

    request: ImportRequest
    file_rates: Tuple[int, ...]
    channels: Tuple[int, ...]
    problem: Optional[str] = None

    @property
    def can_pair(self) -> bool:
        return len(self.channels) == 2 and self.channels == (1, 1)


def import_defaults(files: Sequence[str], selection: zurocontrol.Selection,
                    entries: Sequence[CatalogueEntry]) -> ImportDefaults:
    """First answers for importing ``files``: the selected speaker model (or
    the file's name), the first effect that model has no filter for, the
    file's name, and 44.1 and 48 kHz beside the files' own rates."""
    from zurocontrol.response import WaveError, decode_wave

    rates: List[int] = []
    channels: List[int] = []
    problem = None
    for path in files:
        try:
            with open(path, "rb") as file:
                response = decode_wave(file.read((64 << 20) + 9))
        except (OSError, WaveError) as error:
            problem = f"{os.path.basename(path)}: {error.strerror if isinstance(error, OSError) else error}"
            continue
        rates.append(response.rate)
        channels.append(response.channels)
    stem = os.path.splitext(os.path.basename(files[0]))[0] if files else "filter"
    speaker = selection.speaker_model or stem
    chosen = tuple(sorted(set(IMPORT_RATES) | set(rates)))
    used = {e.effect for e in entries if _selectable(e) and e.speaker_model == speaker and e.sample_rate in chosen}
    effect = next(n for n in range(len(used) + 1) if n not in used)
    pair = len(files) == 2 and channels == [1, 1]
    if problem is None and len(files) > 1 and not pair and len(set(rates)) != len(rates):
        problem = "Two of the files are at the same rate: choose one file per rate, or a left and a right file"
    return ImportDefaults(ImportRequest(tuple(files), speaker[:63], effect, stem, chosen, pair), tuple(rates),
                          tuple(channels), problem)


@dataclass(frozen=True)
class ResponseView:
    """What the response drawing under Now Playing shows: the magnitude of
    each path, or why there is none."""

    response: Optional["FrequencyResponse"]
    note: str


_response_cache: Dict[Tuple[str, str, int, int], ResponseView] = {}


def now_playing_response(recorded: RecordedFilter, rate: int) -> ResponseView:
    """The magnitude response of the recorded filter, computed from the
    bytes the library delivers for it (its package member), by the
    computation zcctl plot uses."""
    from zurocontrol.response import MAX_BYTES, Response, WaveError, decode_wave, frequency_response

    import numpy as np

    if recorded.kind == "builtin" and recorded.handle == 0:
        return ResponseView(frequency_response(Response(rate, np.ones((1, 1))), points=128), "Pass-through: flat")
    if recorded.kind == "builtin":
        return ResponseView(None, "Built-in rooms are made by the engine at its own rate")
    if recorded.kind != "installed" or not recorded.package or not recorded.member:
        return ResponseView(None, "No filter")
    try:
        stat = os.stat(recorded.package)
    except OSError as error:
        return ResponseView(None, f"Cannot read {display_path(recorded.package)}: {error.strerror}")
    key = (recorded.package, recorded.member, stat.st_size, stat.st_mtime_ns)
    if key not in _response_cache:
        try:
            data = zurocontrol.read_package_member(recorded.package, recorded.member, MAX_BYTES)
            response = decode_wave(data)
            view = ResponseView(frequency_response(response, points=128),
                                f"{response.routing.capitalize()}, {rate_text(response.rate)}")
        except (ValueError, WaveError) as error:
            view = ResponseView(None, f"The engine would not play this filter: {error}")
        _response_cache.clear()  # one filter plays at a time
        _response_cache[key] = view
    return _response_cache[key]


@dataclass(frozen=True)
class Privileged:
    """A catalogue change to run as root: the command line, and what to do
    with its outcome (:meth:`SettingsModel.privileged_done`)."""

    argv: Tuple[str, ...]
    what: str


class SettingsModel:
    """The settings application's state and actions over one started
    :class:`zurocontrol.Library`.

    ``post`` hands a call to the user interface's thread (GLib.idle_add in
    the application): the library's change callback runs on its watcher
    thread, and ``on_change`` listeners are only ever called through it.
    ``pkexec`` is the program that runs a catalogue change as root, through
    :func:`admin_path`'s helper, when this process may not write the
    machine catalogue.
    """

    def __init__(self, library: zurocontrol.Library, post: Callable[[Callable[[], object]], object],
                 pkexec: str = "pkexec") -> None:
        self.library = library
        self._post = post
        self._pkexec = pkexec
        self._listeners: List[Callable[[], None]] = []
        self._pending = threading.Event()
        self._seen: Optional[Tuple[zurocontrol.Selection, bool]] = None
        library.on_change(self._changed_elsewhere)

    def close(self) -> None:
        self.library.on_change(None)

    # Change notification.

    def on_change(self, listener: Callable[[], None]) -> None:
        self._listeners.append(listener)

    def _changed_elsewhere(self) -> None:
        # Watcher thread. One setter can ring twice: one refresh is enough.
        if not self._pending.is_set():
            self._pending.set()
            self._post(self._deliver_change)

    def _deliver_change(self) -> bool:
        self._pending.clear()
        # Every zcctl run starts the library, whose start-up audit rewrites
        # the record while the selection designates nothing: a change that
        # read() itself would cause again. Only a change of what read()
        # shows is passed on; the record follows the attributes and the
        # catalogue, which no change callback announces.
        try:
            seen = (self.library.selection(), self.library.is_valid())
        except zurocontrol.ZuroControlError:
            seen = None
        if seen is None or seen != self._seen:
            for listener in list(self._listeners):
                listener()
        return False  # GLib: once

    # Reading.

    def read(self) -> Tuple[Optional[State], List[Message]]:
        """The state now; or None and what went wrong."""
        try:
            selection = self.library.selection()
            valid = self.library.is_valid()
            recorded = zurocontrol.recorded_filter(timeout=30)
            entries = tuple(zurocontrol.list_catalogue(timeout=30))
        except (zurocontrol.ZuroControlError, zurocontrol.ZcctlError) as error:
            return None, [error_message(error)]
        packages = tuple(zurocontrol.group_packages(entries))
        self._seen = (selection, valid)
        models = tuple(model_choices(entries, selection.sample_rate))
        effects = tuple(effect_choices(entries, selection.speaker_model, selection.sample_rate))
        return State(selection, describe(recorded, selection, valid, entries), entries, packages, models,
                     effects, recorded), []

    # Choosing.

    def _set(self, steps: Sequence[Tuple[str, object]]) -> List[Message]:
        result = SetResult.UNCHANGED
        try:
            for name, value in steps:
                result = self.library.set(name, value)  # type: ignore[arg-type]
        except (zurocontrol.ZuroControlError, ValueError, OverflowError) as error:
            return [error_message(error)]
        message = result_message(result)
        return [message] if message else []

    def choose_room(self, room: int) -> List[Message]:
        """A built-in filter: room 0 (off) to 3 (large)."""
        return self._set([("filter_class", zurocontrol.FILTER_CLASS_BUILTIN), ("room", room)])

    def choose_installed(self, model: str, effect: int) -> List[Message]:
        """An installed filter by speaker model and effect at the current
        rate; 40 comes back as a message when none matches."""
        return self._set([("speaker_model", model), ("effect", effect),
                          ("filter_class", zurocontrol.FILTER_CLASS_INSTALLED)])

    # The catalogue.

    def check(self, path: str) -> Tuple[Optional[PackageCheck], List[Message]]:
        try:
            return zurocontrol.check_package(path, timeout=60), []
        except zurocontrol.ZcctlError as error:
            return None, [error_message(error)]

    def _privileged(self, arguments: Sequence[str], what: str) -> Privileged:
        return Privileged((self._pkexec, admin_path(), *arguments), what)

    def install(self, path: str) -> Tuple[Optional[Privileged], List[Message]]:
        """Installs a package, replacing entries of the same key as zcctl
        install does. Directly when this process may write the machine
        catalogue; otherwise the caller runs the Privileged it gets, whose
        helper installs a copy it keeps (and opens no symbolic link, so it
        is given the file the link leads to)."""
        path = os.path.abspath(path)
        try:
            if not zurocontrol.machine_catalogue_writable():
                return self._privileged(["install", os.path.realpath(path)],
                                        f"install {os.path.basename(path)}"), []
            self.library.install(path, overwrite=True)
        except (zurocontrol.ZuroControlError, zurocontrol.ZcctlError, ValueError) as error:
            return None, [error_message(error)]
        return None, []

    def uninstall_all(self) -> Tuple[Optional[Privileged], List[Message]]:
        """Removes every installed filter, as install() decides, directly or not."""
        try:
            if not zurocontrol.machine_catalogue_writable():
                return self._privileged(["uninstall-all"], "remove the installed filters"), []
            self.library.uninstall()
        except (zurocontrol.ZuroControlError, zurocontrol.ZcctlError) as error:
            return None, [error_message(error)]
        return None, []

    def import_responses(self, request: ImportRequest) -> Tuple[Optional[str], List[Message]]:
        """Makes a package of the request's files in :func:`filters_directory`
        (nothing is installed yet); its path, or None and zcctl's refusal."""
        directory = filters_directory()
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as error:
            return None, [Message("Cannot keep the imported filter", f"{directory}: {error.strerror}")]
        stem = _file_stem(request.name)
        output = os.path.join(directory, f"{stem}.zcf")
        number = 2
        while os.path.lexists(output):
            output = os.path.join(directory, f"{stem}-{number}.zcf")
            number += 1
        files = [os.path.abspath(f) for f in request.files]
        pair = request.pair and len(files) == 2
        try:
            responses: List[str] = [] if pair else files
            done = zurocontrol.import_responses(output, responses, speaker_model=request.speaker_model,
                                                effect=request.effect, name=request.name, rates=request.rates,
                                                left=files[0] if pair else None, right=files[1] if pair else None,
                                                timeout=120)
        except zurocontrol.ZcctlError as error:
            return None, [Message("The impulse response was not imported", str(error))]
        return done.package, []

    def privileged_done(self, returncode: int, stderr: str) -> List[Message]:
        """What a Privileged run's outcome means to the user.

        The helper as root re-resolved root's own selection, not this user's: an
        uninstall may have left this user's selection naming an entry that
        is gone, so it is re-resolved here (a setter with the stored class).
        """
        if returncode == PKEXEC_DISMISSED:
            return [Message("Not authorised", "The administrator password was not given; nothing changed.")]
        if returncode == PKEXEC_NOT_AUTHORIZED:
            return [Message("Not authorised", "The system's policy refused the change, or no authentication "
                            "agent is running to ask for a password; nothing changed.")]
        messages = []
        if returncode != 0:
            messages.append(Message("The catalogue change failed", stderr.strip() or f"exit status {returncode}"))
        try:
            if not self.library.is_valid():
                self.library.set("filter_class", self.library.filter_class)
        except zurocontrol.ZuroControlError as error:
            messages.append(error_message(error))
        return messages


def run_privileged(privileged: Privileged, timeout: Optional[float] = None) -> Tuple[int, str]:
    """Runs a Privileged to its end on this thread (scripts and tests; the
    window runs it without blocking)."""
    done = subprocess.run(privileged.argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, check=False)
    return done.returncode, done.stderr


__all__ = [
    "BUILTIN_RATES",
    "EffectChoice",
    "IMPORT_RATES",
    "IMPORT_RATE_CHOICES",
    "ImportDefaults",
    "ImportRequest",
    "Message",
    "ModelChoice",
    "NowPlaying",
    "Privileged",
    "ROOMS",
    "ResponseView",
    "SettingsModel",
    "State",
    "admin_path",
    "describe",
    "display_path",
    "effect_label",
    "effect_choices",
    "error_message",
    "filters_directory",
    "findings",
    "import_defaults",
    "now_playing_response",
    "model_choices",
    "rate_text",
    "result_message",
    "run_privileged",
    "status_message",
]
