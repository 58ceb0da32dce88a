# SPDX-License-Identifier: MIT
"""Writes zurocontrol/_status_table.py from the header's ZC_STATUS_LIST.

The binding's status names and sentences are taken from the C header at
build time, so that Python and C cannot disagree. Both the CMake build and
setup.py run this file; neither keeps a copy of the table.

    python3 statusgen.py HEADER OUTPUT
"""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import List, Tuple

Row = Tuple[int, str, str]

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


def parse_status_table(header_text: str) -> List[Row]:
    """Returns the (code, name, sentence) rows of ZC_STATUS_LIST in order."""
    lines = header_text.splitlines()
    for start, line in enumerate(lines):
        if line.strip().startswith(_MACRO):
            break
    else:
        raise ValueError(f"the header has no '{_MACRO}'")
    body = []
    for line in lines[start:]:
        continued = line.rstrip().endswith("\\")
        body.append(line.rstrip().rstrip("\\"))
        if not continued:
            break
    joined = " ".join(body)
    text = joined[joined.index(_MACRO) + len(_MACRO):]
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


def render(rows: List[Row], header_name: str) -> str:
    out = [
        "# SPDX-License-Identifier: MIT",
        f"# Generated from {header_name} (ZC_STATUS_LIST) by statusgen.py; do not edit.",
        '"""The status codes of the C interface: names and sentences."""',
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
    return "\n".join(out)


def generate(header: Path, output: Path) -> None:
    rows = parse_status_table(header.read_text(encoding="utf-8"))
    text = render(rows, header.name)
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
