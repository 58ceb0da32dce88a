# SPDX-License-Identifier: MIT
"""Loading libzurocontrol and declaring its exports for ctypes.

The library is loaded on first use rather than at import, so that
``import zurocontrol`` works (for type checkers, documentation, or a program
that only lists the catalogue) on a machine without it.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

from .errors import LibraryNotFoundError

SONAME = "libzurocontrol.so.1"

# Size of the buffer FilterGetSpkModel writes (63 characters and a zero).
SPEAKER_MODEL_SIZE = 64

int32_p = ctypes.POINTER(ctypes.c_int32)

# The header's callback types. CFUNCTYPE, not PYFUNCTYPE: the thunk takes
# the GIL itself when the library's thread calls it.
LOAD_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)
# (source, data, length, handle, flags): the form the binding registers.
LOAD_EX_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_size_t,
                                    ctypes.c_int32, ctypes.c_int32)
CHANGE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint32)

_PROTOTYPES = {
    "ZCInitialise": (),
    "ZCUninitialise": (),
    "GetZuroControlVersion": (int32_p, int32_p),
    "RegisterChangeCallback": (CHANGE_CALLBACK, ctypes.c_uint32),
    "FilterGetClass": (int32_p,),
    "FilterGetSampleRate": (int32_p,),
    "FilterGetSpkModel": (ctypes.c_char_p,),
    "FilterGetRoomID": (int32_p,),
    "FilterGetEffectID": (int32_p,),
    "FilterSetClass": (ctypes.c_int32,),
    "FilterSetSampleRate": (ctypes.c_int32,),
    "FilterSetSpkModel": (ctypes.c_char_p,),
    "FilterSetRoomID": (ctypes.c_int32,),
    "FilterSetEffectID": (ctypes.c_int32,),
    "FilterIsValid": (int32_p,),
    "InstallFilters": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32),
    "UninstallFilters": (),
    "UninstallFiltersByClass": (ctypes.c_int32,),
    "THRegisterLoadFilter": (LOAD_CALLBACK,),
    "THRegisterLoadFilterEx": (LOAD_EX_CALLBACK,),
    "THRequestCurrentFilter": (),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its exports declared; loads it on first call.

    ``ZC_LIB``, when set and not empty, is the path to load; otherwise the
    SONAME is handed to the dynamic loader, which searches as for any
    program (LD_LIBRARY_PATH, the ld.so cache, the default directories).
    """
    global _library
    with _lock:
        if _library is None:
            _library = _load()
        return _library


def _load() -> ctypes.CDLL:
    path = os.environ.get("ZC_LIB")
    if path:
        target, tried = path, f"ZC_LIB={path}"
        hint = "ZC_LIB must name libzurocontrol.so.1 (or unset it to load the installed library)"
    else:
        target, tried = SONAME, f"{SONAME} by its SONAME (the dynamic loader's search path)"
        hint = "install the libzurocontrol1 package, or set ZC_LIB to the library's path"
    try:
        # CDLL releases the GIL during each call, so the library's watcher
        # thread can run a Python callback while a call waits for it.
        lib = ctypes.CDLL(target)
    except OSError as error:
        raise LibraryNotFoundError(
            f"cannot load the ZuroControl library: tried {tried}: {error}; {hint}", [tried]) from error
    for name, argtypes in _PROTOTYPES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFoundError(
                f"{target} is not the ZuroControl library: it has no {name} (tried {tried}); {hint}",
                [tried]) from None
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
    return lib

