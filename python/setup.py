# SPDX-License-Identifier: MIT
"""Generates the status table from the C header while the package is built.

The metadata is in pyproject.toml; this only adds the build step. The header
is ../include/zurocontrol.h of the source tree, or the file ZC_HEADER names
(an installed /usr/include/zurocontrol.h, for a copy of python/ alone).
"""

import os
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import statusgen  # noqa: E402


def header() -> Path:
    candidates = [Path(os.environ["ZC_HEADER"])] if os.environ.get("ZC_HEADER") else [
        HERE.parent / "include" / "zurocontrol.h"]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise SystemExit(f"zurocontrol.h not found (tried {', '.join(map(str, candidates))}); "
                     "set ZC_HEADER to the header's path")


class BuildWithStatusTable(build_py):
    def run(self) -> None:
        super().run()
        if not self.dry_run:
            statusgen.generate(header(), Path(self.build_lib) / "zurocontrol" / "_status_table.py")


setup(cmdclass={"build_py": BuildWithStatusTable})
