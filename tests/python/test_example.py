# SPDX-License-Identifier: MIT
"""examples/python/watch.py prints changes as zcctl watch does."""

import queue
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

from conftest import needs_zcctl, zcctl

WATCH = Path(__file__).resolve().parents[2] / "examples" / "python" / "watch.py"
LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} change (.*)")


@needs_zcctl
def test_watch_prints_each_change():
    watch = subprocess.Popen([sys.executable, str(WATCH)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in watch.stdout], daemon=True).start()
    try:
        # Until the example has registered its callback, changes go unseen.
        for room in range(2, 100):
            zcctl("set", "room", str(room))
            try:
                lines.get(timeout=0.5)
                break
            except queue.Empty:
                continue
        zcctl("set", "speaker", "HD 600")
        while True:
            match = LINE.fullmatch(lines.get(timeout=30).rstrip("\n"))
            assert match
            if '"HD 600"' in match.group(1):
                break
        assert match.group(1) == f'class=1 rate=48000 speaker="HD 600" room={room} effect=0 ' \
                                 f"filter: built-in filter {room}"
    finally:
        watch.send_signal(signal.SIGINT)
        _, errors = watch.communicate(timeout=30)
    assert watch.returncode == 0, errors
    assert errors == ""
