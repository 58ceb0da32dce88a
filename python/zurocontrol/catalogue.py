# SPDX-License-Identifier: MIT
"""The catalogue, package checks and the recorded filter, through zcctl.

The C interface installs and uninstalls packages but has no call that lists
the catalogue, checks a package or tells which filter the selection
designates. zcctl, the project's own tool, answers all three in its
documented JSON forms (``zcctl list --json``, ``zcctl check --json``,
``zcctl status --json``), reading the store through the library's own host
layer under the registry mutex. This module runs it and turns its answers
into objects, so that the binding never reads the store's files itself and
cannot misread them when their layout changes.

zcctl is found through ``ZC_ZCCTL`` (a path) or else on ``PATH``. It runs
with this process's environment, so ``ZC_REGISTRY_DIR`` and
``XDG_STATE_HOME`` choose the same store as the library in this process.
Each call runs zcctl once, which starts the library in that process (and so
runs the library's start-up audit of the catalogue); none of these calls
needs a started :class:`~zurocontrol.Library` here.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import zipfile
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, TypeVar, Union

__all__ = [
    "CatalogueEntry",
    "CheckedEntry",
    "DescriptionCheck",
    "InstalledPackage",
    "PackageCheck",
    "Problem",
    "RawValue",
    "RecordedFilter",
    "ZcctlError",
    "ZcctlNotFoundError",
    "check_package",
    "group_packages",
    "list_catalogue",
    "list_packages",
    "machine_catalogue_writable",
    "recorded_filter",
    "zcctl_path",
]

PathLike = Union[str, "os.PathLike[str]"]
T = TypeVar("T")


class ZcctlError(RuntimeError):
    """zcctl failed or answered something that is not its JSON form.

    ``command`` is the command line run, ``returncode`` zcctl's exit status
    (None when it did not run to the end) and ``stderr`` what it wrote there,
    which names the status or the store's error.
    """

    def __init__(self, message: str, command: Sequence[str], returncode: Optional[int] = None,
                 stderr: str = "") -> None:
        super().__init__(message)
        self.command = tuple(command)
        self.returncode = returncode
        self.stderr = stderr


class ZcctlNotFoundError(ZcctlError, FileNotFoundError):
    """zcctl is neither named by ZC_ZCCTL nor found on PATH."""


@dataclass(frozen=True)
class RawValue:
    """A registry value that is neither a 4-byte number nor text."""

    type: int
    data: bytes


Value = Union[int, str, RawValue]


def _value(raw: Any) -> Value:
    if isinstance(raw, dict):
        return RawValue(int(raw["type"]), bytes.fromhex(raw["hex"]))
    if isinstance(raw, bool) or not isinstance(raw, (int, str)):
        raise ValueError(f"unexpected value {raw!r}")
    return raw


def _values(raw: Mapping[str, Any]) -> Dict[str, Value]:
    return {str(name): _value(value) for name, value in raw.items()}


class _EntryValues:
    """The values the library reads from an entry, by the names it uses."""

    values: Mapping[str, Value]

    def _number(self, name: str) -> Optional[int]:
        value = self.values.get(name)
        return value if isinstance(value, int) else None

    def _text(self, name: str) -> Optional[str]:
        value = self.values.get(name)
        return value if isinstance(value, str) else None

    @property
    def filter_class(self) -> Optional[int]:
        """``FilterClass``: 2 for an entry the selection can designate."""
        return self._number("FilterClass")

    @property
    def sample_rate(self) -> Optional[int]:
        """``SampleRate`` in Hz, matched exactly against the selection."""
        return self._number("SampleRate")

    @property
    def speaker_model(self) -> Optional[str]:
        """``SpeakerModel``, matched case-sensitively."""
        return self._text("SpeakerModel")

    @property
    def room(self) -> Optional[int]:
        """``RoomID``: stored, never used to choose an installed filter."""
        return self._number("RoomID")

    @property
    def effect(self) -> Optional[int]:
        """``EffectID``, matched exactly."""
        return self._number("EffectID")

    @property
    def package(self) -> Optional[str]:
        """``ZCFPath``: the full path of the package the entry came from."""
        return self._text("ZCFPath")

    @property
    def member(self) -> Optional[str]:
        """``FilePath``: the package member holding the filter data."""
        return self._text("FilePath")


@dataclass(frozen=True)
class CatalogueEntry(_EntryValues):
    """One installed filter: its key and every value of its catalogue entry.

    ``values`` holds numbers as int, text as str, anything else as
    :class:`RawValue`; text that is not UTF-8 arrives with replacement
    characters. Descriptive values such as ``Manufacturer`` and ``Model``
    are in ``values`` under the names the description gave them.
    """

    key: str
    values: Mapping[str, Value] = field(default_factory=dict)


@dataclass(frozen=True)
class InstalledPackage:
    """The catalogue entries that one package installed.

    ``path`` is their common ``ZCFPath``; entries without one are grouped
    under None.
    """

    path: Optional[str]
    entries: Tuple[CatalogueEntry, ...]


@dataclass(frozen=True)
class RecordedFilter:
    """The filter the selection designates, as recorded beside it.

    ``kind`` is "builtin" (``handle`` is set), "installed" (``key``, and
    ``package`` and ``member`` when the entry exists), "none" (nothing
    designated) or "unreadable" (the record cannot be read).
    """

    kind: str
    handle: Optional[int] = None
    key: Optional[str] = None
    package: Optional[str] = None
    member: Optional[str] = None

    def __str__(self) -> str:
        """As zcctl shows it: "built-in filter 5", "installed filter {...}
        (member "x.fir" of /path/p.zcf)", "none"."""
        if self.kind == "builtin":
            return f"built-in filter {self.handle}"
        if self.kind == "installed":
            if self.package is None or self.member is None:
                return f"installed filter {self.key} (no catalogue entry with a package and member)"
            member = json.dumps(self.member, ensure_ascii=False)
            return f"installed filter {self.key} (member {member} of {self.package})"
        if self.kind == "unreadable":
            return "unreadable (FilterHandle or FilterKey missing or of the wrong type)"
        return "none"


@dataclass(frozen=True)
class Problem:
    """An error or warning that zcctl check found in a package."""

    severity: str  # "error" or "warning"
    message: str
    member: str = ""  # the description member, when the problem is in one
    line: int = 0  # its line, 0 when none
    entry: str = ""  # the entry's key, when the problem is in one

    @property
    def is_error(self) -> bool:
        return self.severity == "error"


@dataclass(frozen=True)
class DescriptionCheck:
    """One description member and the status installing it would give."""

    member: str
    status: int
    status_name: str
    error_line: Optional[int] = None
    error: Optional[str] = None


@dataclass(frozen=True)
class CheckedEntry(_EntryValues):
    """An entry that installing the package would write.

    ``data_status`` is 0 when the ``FilePath`` member can be read, and then
    ``data_size`` is its size in bytes; both are None when the entry names
    no member.
    """

    key: str
    description: str
    line: int
    values: Mapping[str, Value] = field(default_factory=dict)
    data_member: Optional[str] = None
    data_status: Optional[int] = None
    data_size: Optional[int] = None


@dataclass(frozen=True)
class PackageCheck:
    """What installing a package would do, without installing it.

    ``ok`` is False when any problem is an error; ``status`` is the status
    :meth:`~zurocontrol.Library.install` would answer; ``version`` is the
    version member's bytes (None when there is none).
    """

    path: str
    ok: bool
    status: int
    status_name: str
    version: Optional[bytes]
    members: Tuple[str, ...]
    descriptions: Tuple[DescriptionCheck, ...]
    entries: Tuple[CheckedEntry, ...]
    problems: Tuple[Problem, ...]

    @property
    def errors(self) -> Tuple[Problem, ...]:
        return tuple(p for p in self.problems if p.is_error)

    @property
    def warnings(self) -> Tuple[Problem, ...]:
        return tuple(p for p in self.problems if not p.is_error)


def zcctl_path() -> str:
    """The zcctl this module runs: ``ZC_ZCCTL``, or else the one on PATH,
    as an absolute path (ZcctlNotFoundError when there is none).

    An application that must run zcctl itself, as another user through
    pkexec for instance, takes it from here so as to run the same one.
    """
    named = os.environ.get("ZC_ZCCTL")
    found = named if named else shutil.which("zcctl")
    if found is None:
        raise ZcctlNotFoundError(
            "zcctl is needed to read the catalogue and was not found: ZC_ZCCTL is not set and there is "
            "no zcctl on PATH; install the zcctl package, or set ZC_ZCCTL to its path", ["zcctl"])
    return os.path.abspath(found)


def machine_catalogue_writable() -> bool:
    """Whether this process may change the machine catalogue (install and
    uninstall) in the store the environment names.

    The machine store is ``machine.db`` in ``ZC_REGISTRY_DIR`` when that is
    set, otherwise in ``/var/lib/zurocontrol``, writable by its owner only.
    The store grants write access to the file's writers, and, while there is
    no file yet, to whoever may make it in the first directory that exists
    on its way; this asks the same of the effective user. It tells where a
    change needs another user (root); it is no substitute for the status of
    the change itself.
    """
    directory = os.environ.get("ZC_REGISTRY_DIR") or "/var/lib/zurocontrol"
    path = os.path.join(directory, "machine.db")
    effective = os.access in os.supports_effective_ids
    if os.path.lexists(path):
        return os.access(path, os.W_OK, effective_ids=effective)
    while directory and not os.path.isdir(directory):
        parent = os.path.dirname(os.path.abspath(directory))
        if parent == directory:
            break
        directory = parent
    return os.access(directory, os.W_OK | os.X_OK, effective_ids=effective)


def _query(arguments: Sequence[str], parse: Callable[[Any], T], timeout: Optional[float],
           ok_codes: Tuple[int, ...] = (0,)) -> T:
    """Runs zcctl with ``arguments`` and parses the JSON it prints."""
    command = [zcctl_path(), *arguments]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              check=False)
    except FileNotFoundError as error:
        raise ZcctlNotFoundError(f"cannot run zcctl: {error}", command) from error
    except OSError as error:
        raise ZcctlError(f"cannot run zcctl: {error}", command) from error
    except subprocess.TimeoutExpired as error:
        raise ZcctlError(f"zcctl did not answer within {timeout} s", command) from error
    stderr = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode not in ok_codes:
        raise ZcctlError(stderr or f"zcctl exited with status {done.returncode}", command, done.returncode,
                         stderr)
    try:
        return parse(json.loads(done.stdout))
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise ZcctlError(f"zcctl {arguments[0]} answered an unexpected form ({error!r})", command,
                         done.returncode, stderr) from error


def _entries(document: Any) -> List[CatalogueEntry]:
    return [CatalogueEntry(str(e["key"]), _values(e["values"])) for e in document["entries"]]


def list_catalogue(*, timeout: Optional[float] = None) -> List[CatalogueEntry]:
    """Every catalogue entry, in the order the library walks them.

    That order decides between entries that match the same selection: the
    first wins. Raises :class:`ZcctlError` when zcctl fails.
    """
    return _query(["list", "--json"], _entries, timeout)


def list_packages(*, timeout: Optional[float] = None) -> List[InstalledPackage]:
    """The catalogue grouped by the package each entry was installed from.

    Packages come in the order of their first entry; within a package the
    entries keep the catalogue's order.
    """
    return group_packages(list_catalogue(timeout=timeout))


def group_packages(entries: Sequence[CatalogueEntry]) -> List[InstalledPackage]:
    """Entries, from :func:`list_catalogue`, grouped as :func:`list_packages`
    groups them: for a caller that needs both from one zcctl run."""
    groups: Dict[Optional[str], List[CatalogueEntry]] = {}
    for entry in entries:
        groups.setdefault(entry.package, []).append(entry)
    return [InstalledPackage(path, tuple(group)) for path, group in groups.items()]


def _check(document: Any) -> PackageCheck:
    (package,) = document["packages"]
    descriptions = []
    for d in package["descriptions"]:
        error = d.get("error")
        descriptions.append(DescriptionCheck(
            str(d["member"]), int(d["status"]), str(d["status_name"]),
            int(error["line"]) if error else None, str(error["message"]) if error else None))
    entries = []
    for e in package["entries"]:
        data = e.get("data")
        entries.append(CheckedEntry(
            str(e["key"]), str(e["member"]), int(e["line"]), _values(e["values"]),
            str(data["member"]) if data else None, int(data["status"]) if data else None,
            int(data["size"]) if data and int(data["status"]) == 0 else None))
    problems = [Problem(str(p["severity"]), str(p["message"]), str(p["member"]), int(p["line"]),
                        str(p["entry"])) for p in package["problems"]]
    version = package.get("version_hex")
    return PackageCheck(
        str(package["package"]), bool(package["ok"]), int(package["status"]), str(package["status_name"]),
        bytes.fromhex(version) if version is not None else None, tuple(str(m) for m in package["members"]),
        tuple(descriptions), tuple(entries), tuple(problems))


def check_package(path: PathLike, *, timeout: Optional[float] = None) -> PackageCheck:
    """Checks a package file as ``zcctl check`` does, without installing it.

    It reads the version member, every description with the installer's
    own rules and every entry's data member, and reports the status that
    installing would answer, each problem with its member and line, and
    entries that install but can never be used or selected. A package with
    errors is an answer (``ok`` False), not an exception.
    """
    # "--" keeps a file named like an option a file name.
    return _query(["check", "--json", "--", os.fspath(path)], _check, timeout, ok_codes=(0, 1))


@dataclass(frozen=True)
class ImportedEntry:
    """One entry ``zcctl import`` made: its filter key, rate and data member,
    and the file it came from (``resampled`` when it was converted from
    ``source_rate``)."""

    key: str
    rate: int
    member: str
    source: str
    source_rate: int
    resampled: bool


@dataclass(frozen=True)
class ImportedPackage:
    """What :func:`import_responses` wrote."""

    package: str
    description: str
    speaker_model: str
    effect: int
    name: str
    entries: Tuple[ImportedEntry, ...]


def _imported(document: Any) -> ImportedPackage:
    entries = tuple(ImportedEntry(str(e["key"]), int(e["rate"]), str(e["member"]), str(e["source"]),
                                  int(e["source_rate"]), bool(e["resampled"])) for e in document["entries"])
    return ImportedPackage(str(document["package"]), str(document["description"]), str(document["speaker"]),
                           int(document["effect"]), str(document["name"]), entries)


def import_responses(output: PathLike, responses: Sequence[PathLike] = (), *, speaker_model: str,
                     effect: int = 0, name: Optional[str] = None, rates: Sequence[int] = (),
                     left: Optional[PathLike] = None, right: Optional[PathLike] = None, append: bool = False,
                     timeout: Optional[float] = None) -> ImportedPackage:
    """Makes a package of impulse-response files, as ``zcctl import`` does:
    WAVE files of one filter (one per rate), or a ``left`` and a ``right``
    mono file; an entry per rate of ``rates`` (default: the files' own).

    Nothing is installed. A refusal raises :class:`ZcctlError` with zcctl's
    whole sentence.
    """
    arguments = ["import", "--json", "--speaker", speaker_model, "--effect", str(int(effect))]
    if name is not None:
        arguments += ["--name", name]
    if rates:
        arguments += ["--rates", ",".join(str(int(r)) for r in rates)]
    if left is not None:
        arguments += ["--left", os.fspath(left)]
    if right is not None:
        arguments += ["--right", os.fspath(right)]
    if append:
        arguments.append("--append")
    # "--" keeps files named like options files.
    arguments += ["--", os.fspath(output), *(os.fspath(r) for r in responses)]
    return _query(arguments, _imported, timeout)


def read_package_member(package: PathLike, member: str, most: int) -> bytes:
    """A member of a package as the library reads it: found without regard
    to case, the first match in the archive's order, and read whole.

    Raises ValueError with a sentence when the package or member cannot be
    read, or the member is larger than ``most`` bytes.
    """
    path = os.fspath(package)
    try:
        with zipfile.ZipFile(path) as archive:
            wanted = member.lower()
            info = next((i for i in archive.infolist() if i.filename.lower() == wanted), None)
            if info is None:
                raise ValueError(f"{path} holds no member {member!r}")
            if info.file_size > most:
                raise ValueError(f"{member!r} of {path} is {info.file_size} bytes, more than the {most} read")
            data = archive.read(info)
    except (OSError, zipfile.BadZipFile, RuntimeError, NotImplementedError, EOFError) as error:
        raise ValueError(f"cannot read {member!r} of {path}: {error}") from error
    if len(data) != info.file_size:
        raise ValueError(f"{member!r} of {path} cannot be read whole")
    return data


def _recorded(document: Any) -> RecordedFilter:
    f = document["filter"]
    kind = str(f["kind"])
    if kind == "builtin":
        return RecordedFilter(kind, handle=int(f["handle"]))
    if kind == "installed":
        return RecordedFilter(kind, key=str(f["key"]), package=f.get("package"), member=f.get("member"))
    if kind == "none":
        return RecordedFilter(kind, handle=int(f["handle"]), key=str(f["key"]))
    return RecordedFilter(kind)


def recorded_filter(*, timeout: Optional[float] = None) -> RecordedFilter:
    """The filter the selection designates now, as recorded beside it.

    For an installed filter this names the package and member whose bytes
    an engine receives.
    """
    return _query(["status", "--json"], _recorded, timeout)
