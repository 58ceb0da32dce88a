# SPDX-License-Identifier: MIT
"""Python binding of ZuroControl, filter control for audio processing engines.

:class:`Library` wraps libzurocontrol.so.1 in this process: the selection,
installing and uninstalling packages, delivery to a load callback and
change notification. :func:`list_catalogue`, :func:`list_packages`,
:func:`check_package` and :func:`recorded_filter` answer what the C
interface does not tell, through zcctl. Every status other than StatusOk is
raised as :class:`ZuroControlError`, except 40 and 41 from a setter, which
:meth:`Library.set` answers as a :class:`SetResult`.
"""

from ._status_table import Status
from .catalogue import (
    CatalogueEntry,
    CheckedEntry,
    DescriptionCheck,
    ImportedEntry,
    ImportedPackage,
    InstalledPackage,
    PackageCheck,
    Problem,
    RawValue,
    RecordedFilter,
    ZcctlError,
    ZcctlNotFoundError,
    check_package,
    group_packages,
    import_responses,
    list_catalogue,
    list_packages,
    machine_catalogue_writable,
    read_package_member,
    recorded_filter,
    zcctl_path,
)
from .errors import LibraryNotFoundError, ZuroControlError, status_name, status_sentence
from .library import (
    FILTER_CLASS_BUILTIN,
    FILTER_CLASS_INSTALLED,
    SOURCE_BUILTIN,
    SOURCE_INSTALLED,
    Delivery,
    FilterDataError,
    Library,
    Selection,
    SetResult,
    interface_version,
)

__version__ = "1.0.0"

__all__ = [
    "CatalogueEntry",
    "CheckedEntry",
    "Delivery",
    "DescriptionCheck",
    "FILTER_CLASS_BUILTIN",
    "FILTER_CLASS_INSTALLED",
    "FilterDataError",
    "ImportedEntry",
    "ImportedPackage",
    "InstalledPackage",
    "Library",
    "LibraryNotFoundError",
    "PackageCheck",
    "Problem",
    "RawValue",
    "RecordedFilter",
    "SOURCE_BUILTIN",
    "SOURCE_INSTALLED",
    "Selection",
    "SetResult",
    "Status",
    "ZcctlError",
    "ZcctlNotFoundError",
    "ZuroControlError",
    "check_package",
    "group_packages",
    "import_responses",
    "interface_version",
    "list_catalogue",
    "list_packages",
    "machine_catalogue_writable",
    "read_package_member",
    "recorded_filter",
    "status_name",
    "status_sentence",
    "zcctl_path",
]
