# SPDX-License-Identifier: MIT
"""The binding's ctypes prototypes against the C header's declarations.

ctypes trusts whatever it is told: a parameter the header widens, a callback
that gains a parameter, or an export the binding never declares would pass
every call that happens to work. So each export's return and parameter
types, and each callback type's, are read from the header and compared with
what ``_native`` declares.
"""

import ctypes
import re
from pathlib import Path

import pytest

from zurocontrol import _native

HEADER = Path(__file__).resolve().parents[2] / "include" / "zurocontrol.h"

# C type (spaces normalised, names dropped) -> the ctypes type that passes it.
C_TO_CTYPES = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "size_t": ctypes.c_size_t,
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "char *": ctypes.c_char_p,
    "const char *": ctypes.c_char_p,
    "const unsigned char *": ctypes.c_void_p,
    "const void *": ctypes.c_void_p,
}


def _strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r"\s+", " ", text)


def _type_of(parameter):
    """'const char *speaker_model' -> 'const char *'."""
    parameter = parameter.strip().replace("*", " * ")
    words = parameter.split()
    if len(words) > 1 and re.fullmatch(r"[A-Za-z_]\w*", words[-1]) and words[-1] not in C_TO_CTYPES:
        words = words[:-1]
    return " ".join(words).replace("* *", "**")


def _parameters(text):
    text = text.strip()
    return [] if text in ("", "void") else [_type_of(p) for p in text.split(",")]


def parse_header(text):
    """(exports, callbacks): name -> (return type, [parameter types])."""
    text = _strip(text)
    exports = {name: (_type_of(ret), _parameters(params)) for ret, name, params in
               re.findall(r"ZC_API ([\w\s\*]+?) ZC_CALL (\w+)\s*\(([^)]*)\)\s*;", text)}
    callbacks = {name: (_type_of(ret), _parameters(params)) for ret, name, params in
                 re.findall(r"typedef ([\w\s\*]+?)\s*\(\s*ZC_CALL \*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", text)}
    return exports, callbacks


def _ctype(c_type, callbacks, where):
    if c_type in callbacks:
        return callbacks[c_type]
    if c_type not in C_TO_CTYPES:
        raise AssertionError(f"{where}: no ctypes type is known for the C type {c_type!r}: add it to C_TO_CTYPES")
    return C_TO_CTYPES[c_type]


def _same_callback(declared, c_callback, callbacks, where):
    ret, params = c_callback
    if not (isinstance(declared, type) and issubclass(declared, ctypes._CFuncPtr)):
        return [f"{where}: {declared!r} is not a callback type"]
    problems = []
    if declared._restype_ != _ctype(ret, callbacks, where):
        problems.append(f"{where}: returns {declared._restype_!r}, the header {ret!r}")
    expected = [_ctype(p, callbacks, where) for p in params]
    if list(declared._argtypes_) != expected:
        problems.append(f"{where}: takes {list(declared._argtypes_)!r}, the header ({', '.join(params)})")
    return problems


def differences(header_text, prototypes, restype):
    """Every way the prototypes (and the one return type) differ from the header."""
    exports, callbacks = parse_header(header_text)
    problems = []
    if not exports:
        return ["no export declarations were found in the header"]
    for name in sorted(set(exports) ^ set(prototypes)):
        problems.append(f"{name}: " + ("declared by the binding only" if name in prototypes else
                                       "exported but not declared by the binding"))
    for name in sorted(set(exports) & set(prototypes)):
        ret, params = exports[name]
        if _ctype(ret, callbacks, name) != restype:
            problems.append(f"{name}: the binding expects {restype!r}, the header returns {ret!r}")
        declared = list(prototypes[name])
        if len(declared) != len(params):
            problems.append(f"{name}: the binding passes {len(declared)} arguments, the header takes {len(params)}")
            continue
        for index, (c_type, argtype) in enumerate(zip(params, declared)):
            where = f"{name} argument {index + 1}"
            if c_type in callbacks:
                problems += _same_callback(argtype, callbacks[c_type], callbacks, where)
            elif argtype != _ctype(c_type, callbacks, where):
                problems.append(f"{where}: the binding passes {argtype!r}, the header takes {c_type!r}")
    return problems


def test_every_export_is_declared_as_the_header_declares_it():
    assert differences(HEADER.read_text(), _native._PROTOTYPES, ctypes.c_int32) == []


def test_every_callback_type_is_compared_through_an_export_that_takes_it():
    exports, callbacks = parse_header(HEADER.read_text())
    assert callbacks, "no callback typedefs were found in the header"
    taken = {c_type for _, params in exports.values() for c_type in params}
    assert set(callbacks) <= taken


# A changed signature on either side is caught: each edit of the header (or
# of the prototypes) names the export and what differs.
@pytest.mark.parametrize("edit, complaint", [
    (lambda h, p: (h.replace("FilterSetClass(int32_t filter_class)", "FilterSetClass(uint32_t filter_class)"), p),
     "FilterSetClass argument 1: the binding passes"),
    (lambda h, p: (h.replace("FilterSetRoomID(int32_t room_id)", "FilterSetRoomID(int32_t room_id, int32_t more)"),
                   p), "FilterSetRoomID: the binding passes 1 arguments, the header takes 2"),
    (lambda h, p: (h.replace("int32_t ZC_CALL UninstallFilters(void)", "uint32_t ZC_CALL UninstallFilters(void)"), p),
     "UninstallFilters: the binding expects"),
    (lambda h, p: (h.replace("(uint32_t user_value);", "(int32_t user_value);", 1), p),
     "RegisterChangeCallback argument 1: takes"),
    (lambda h, p: (h.replace("int32_t handle, int32_t flags)", "int32_t handle, uint32_t flags)", 1), p),
     "THRegisterLoadFilter argument 1: takes"),
    (lambda h, p: (h, {k: v for k, v in p.items() if k != "THRequestCurrentFilter"}),
     "THRequestCurrentFilter: exported but not declared by the binding"),
    (lambda h, p: (h, {**p, "FilterGetOther": (ctypes.c_int32,)}), "FilterGetOther: declared by the binding only"),
])
def test_a_changed_signature_is_named(edit, complaint):
    header, prototypes = edit(HEADER.read_text(), dict(_native._PROTOTYPES))
    assert header != HEADER.read_text() or prototypes != _native._PROTOTYPES, "the edit changed nothing"
    found = differences(header, prototypes, ctypes.c_int32)
    assert any(complaint in line for line in found), found
