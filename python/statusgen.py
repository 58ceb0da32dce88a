# SPDX-License-Identifier: MIT
"""Writes zurocontrol/_status_table.py from the header's tables.

The binding's status names and sentences (ZC_STATUS_LIST) and its built-in
filters (ZC_BUILTIN_RATE_LIST, ZC_BUILTIN_ROOM_COUNT, ZC_PASS_THROUGH_HANDLE)
are taken from the C header at build time, so that Python and C cannot
disagree. Both the CMake build and setup.py run this file; neither keeps a
copy of the tables.

    python3 statusgen.py HEADER OUTPUT
"""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import List, Tuple

Row = Tuple[int, str, str]
# The rates by index, the number of rooms, the pass-through handle.
Builtin = Tuple[Tuple[int, ...], int, int]

_MACRO = "#define ZC_STATUS_LIST(X)"
_ROW = re.compile(r'X\(\s*(-?\d+)\s*,\s*(\w+)\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)')
_LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
_ESCAPES = {'"': '"', "\\": "\\", "'": "'", "n": "\n", "t": "\t"}


def _unescape(text: str) -> str:
    def one(match: re.Match) -> str:
        char = match.group(1)
        if char not in _ESCAPES:
            raise ValueError(f"unsupported escape \\{char} in a status sentence")
        return _ESCAPES[char]

    return re.sub(r"\\(.)", one, text)


def _macro_body(lines: List[str], macro: str) -> str:
    """The text of a #define, continuation lines joined, after its name."""
    for start, line in enumerate(lines):
        if line.strip().startswith(macro):
            break
    else:
        raise ValueError(f"the header has no '{macro}'")
    body = []
    for line in lines[start:]:
        continued = line.rstrip().endswith("\\")
        body.append(line.rstrip().rstrip("\\"))
        if not continued:
            break
    joined = " ".join(body)
    return joined[joined.index(macro) + len(macro):].strip()


def parse_status_table(header_text: str) -> List[Row]:
    """Returns the (code, name, sentence) rows of ZC_STATUS_LIST in order."""
    text = _macro_body(header_text.splitlines(), _MACRO)
    rows: List[Row] = []
    position = 0
    for match in _ROW.finditer(text):
        if text[position:match.start()].strip():
            raise ValueError(f"unexpected text in ZC_STATUS_LIST: {text[position:match.start()].strip()!r}")
        position = match.end()
        sentence = "".join(_unescape(part) for part in _LITERAL.findall(match.group(3)))
        rows.append((int(match.group(1)), match.group(2), sentence))
    if text[position:].strip():
        raise ValueError(f"unexpected text in ZC_STATUS_LIST: {text[position:].strip()!r}")
    codes = [row[0] for row in rows]
    names = [row[1] for row in rows]
    if not rows or rows[0][:2] != (0, "StatusOk"):
        raise ValueError("ZC_STATUS_LIST does not begin with StatusOk (0)")
    if len(set(codes)) != len(codes) or len(set(names)) != len(names):
        raise ValueError("ZC_STATUS_LIST repeats a code or a name")
    return rows


def parse_builtin_table(header_text: str) -> Builtin:
    """Returns the built-in rates (by index), the room count and the pass-through handle."""
    lines = header_text.splitlines()
    text = _macro_body(lines, "#define ZC_BUILTIN_RATE_LIST(X)")
    rates = []
    position = 0
    for match in re.finditer(r"X\(\s*(\d+)\s*,\s*(\d+)\s*\)", text):
        if text[position:match.start()].strip():
            raise ValueError(f"unexpected text in ZC_BUILTIN_RATE_LIST: {text[position:match.start()].strip()!r}")
        position = match.end()
        if int(match.group(1)) != len(rates):
            raise ValueError("ZC_BUILTIN_RATE_LIST's indices do not count up from 0")
        rates.append(int(match.group(2)))
    if text[position:].strip():
        raise ValueError(f"unexpected text in ZC_BUILTIN_RATE_LIST: {text[position:].strip()!r}")
    if not rates or rates != sorted(rates, reverse=True) or len(set(rates)) != len(rates):
        raise ValueError("ZC_BUILTIN_RATE_LIST is not a list of rates, descending")
    count = int(_macro_body(lines, "#define ZC_BUILTIN_RATE_COUNT"))
    if count != len(rates):
        raise ValueError(f"ZC_BUILTIN_RATE_COUNT is {count}, the list has {len(rates)} rates")
    rooms = int(_macro_body(lines, "#define ZC_BUILTIN_ROOM_COUNT"))
    pass_through = int(_macro_body(lines, "#define ZC_PASS_THROUGH_HANDLE"))
    return tuple(rates), rooms, pass_through


def render(rows: List[Row], header_name: str, builtin: Builtin) -> str:
    out = [
        "# SPDX-License-Identifier: MIT",
        f"# Generated from {header_name} by statusgen.py; do not edit.",
        '"""The tables of the C interface: the status codes with their names and sentences, and the built-in filters."""',
        "",
        "import enum",
        "",
        "",
        "class Status(enum.IntEnum):",
        '    """A status code of the C interface, named as in the header."""',
        "",
    ]
    out += [f"    {name} = {code}" for code, name, _ in rows]
    out += ["", "", "#: The sentence of each status code, as the header gives it.", "SENTENCES = {"]
    out += [f"    {code}: {sentence!r}," for code, _, sentence in rows]
    out += ["}", ""]
    rates, rooms, pass_through = builtin
    out += ["#: The rates of the built-in filters, descending: a room at the rate of index i",
            "#: is the handle room + BUILTIN_ROOM_COUNT * i.",
            f"BUILTIN_RATES = {rates!r}",
            f"BUILTIN_ROOM_COUNT = {rooms}",
            f"PASS_THROUGH_HANDLE = {pass_through}",
            ""]
    return "\n".join(out)


def generate(header: Path, output: Path) -> None:
    header_text = header.read_text(encoding="utf-8")
    text = render(parse_status_table(header_text), header.name, parse_builtin_table(header_text))
    output.parent.mkdir(parents=True, exist_ok=True)
    # Rewritten only when it changes, so that builds stay incremental.
    if not output.exists() or output.read_text(encoding="utf-8") != text:
        output.write_text(text, encoding="utf-8")


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        print("usage: statusgen.py HEADER OUTPUT", file=sys.stderr)
        return 2
    try:
        generate(Path(argv[1]), Path(argv[2]))
    except (OSError, ValueError) as error:
        print(f"statusgen.py: {argv[1]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
