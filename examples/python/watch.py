#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints a line for every change of the selection, made by any process, as
`zcctl watch` does. Ctrl-C or SIGTERM stops it. Like every start of the
library, it installs the *.zcf packages of its working directory."""

import json
import signal
import threading
from datetime import datetime

import zurocontrol


def timestamp() -> str:
    now = datetime.now().astimezone()
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}" + now.strftime("%z")


def main() -> None:
    done = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: done.set())
    with zurocontrol.Library() as library:
        def on_change() -> None:  # on the library's thread
            s = library.selection()
            speaker = json.dumps(s.speaker_model, ensure_ascii=False)
            print(f"{timestamp()} change class={s.filter_class} rate={s.sample_rate} speaker={speaker} "
                  f"room={s.room} effect={s.effect} filter: {zurocontrol.recorded_filter()}", flush=True)

        library.on_change(on_change)
        done.wait()


if __name__ == "__main__":
    main()
