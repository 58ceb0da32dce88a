# SPDX-License-Identifier: MIT
"""Fixtures of the settings application's tests.

The view-model tests run each in a process of its own (pytest-forked) with a
fresh private store, as the binding's tests do: the library picks its store
once per process. The window test is one GTK process on one private store
(GTK must not be forked once it has a display), set up by its own module.
"""

import os
import shutil
import subprocess
from pathlib import Path
from typing import List

import pytest
import pytest_forked  # noqa: F401  (the view-model tests fork: see above)

ZCCTL = os.environ.get("ZC_ZCCTL", "zcctl")
# The sample packages the build makes (examples/packages).
SAMPLES = Path(os.environ.get("ZC_SAMPLE_PACKAGES", ""))


def pytest_addoption(parser):
    parser.addoption("--screenshots", metavar="DIR", default=None,
                     help="write the screenshots of both pages into DIR")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.fspath.basename in ("test_viewmodel.py", "test_output.py"):
            item.add_marker(pytest.mark.forked)


def zcctl(*arguments: str, check: bool = True) -> subprocess.CompletedProcess:
    """zcctl as another process on the same store."""
    return subprocess.run([ZCCTL, *arguments], capture_output=True, text=True, check=check, timeout=60,
                          stdin=subprocess.DEVNULL)


def stored(name: str) -> str:
    return zcctl("get", name).stdout.strip()


def copy_samples(directory: Path) -> List[Path]:
    """studio.zcf and headphones.zcf, copied where a test may keep them."""
    directory.mkdir(parents=True, exist_ok=True)
    copies = []
    for name in ("studio.zcf", "headphones.zcf"):
        source = SAMPLES / name
        if not source.is_file():
            pytest.fail(f"{source} is missing: ZC_SAMPLE_PACKAGES must name the built sample packages")
        copies.append(Path(shutil.copy(source, directory / name)))
    return copies


def fake_pkexec(directory: Path, body: str) -> str:
    """A stand-in for pkexec: a shell script with ``body`` (its arguments
    are the command pkexec would run as root)."""
    path = directory / "pkexec"
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


def float_wave(rate: int, *channels: List[float]) -> bytes:
    """A 32-bit float WAVE file of the given channels (of equal length)."""
    import struct

    frames = len(channels[0])
    data = b"".join(struct.pack("<f", channel[i]) for i in range(frames) for channel in channels)
    fmt = struct.pack("<HHIIHH", 3, len(channels), rate, rate * 4 * len(channels), 4 * len(channels), 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fake_zcctl(directory: Path) -> Path:
    """A zcctl whose sink and device commands answer from files in
    ``directory`` (sink-status.json, sink-status.rc, devices.json) and log
    their arguments to calls.log, the others passed to the real zcctl: a
    desktop's sink and engines, without PipeWire."""
    script = directory / "zcctl"
    script.write_text(f"""#!/bin/sh
dir='{directory}'
case "$1" in
  sink|device)
    echo "$@" >> "$dir/calls.log"
    if [ "$1 $2" = "sink status" ]; then
      [ -f "$dir/sink-status.json" ] && cat "$dir/sink-status.json"
      [ -f "$dir/sink-status.stderr" ] && cat "$dir/sink-status.stderr" >&2
      exit "$(cat "$dir/sink-status.rc" 2>/dev/null || echo 0)"
    fi
    if [ "$1 $2" = "device list" ]; then
      cat "$dir/devices.json" 2>/dev/null || echo '{{"devices": [], "skipped": []}}'
    fi
    exit "$(cat "$dir/$1-$2.rc" 2>/dev/null || echo 0)" ;;
esac
exec '{ZCCTL}' "$@"
""")
    script.chmod(0o755)
    return script


def sink_status(running: bool = True, active: str = "active", enabled: str = "enabled", output=None,
                engines=(), pid: int = 4242, devices=(), installed: bool = True) -> dict:
    """A document of the shape zcctl sink status --json prints."""
    return {"installed": installed,
            "unit": {"name": "zurocontrol-sink.service", "active": active, "enabled": enabled},
            "running": running, "pid": pid if running else None,
            "sink": {"exists": running, "id": 40 if running else None, "state": "running" if running else "absent"},
            "carries_sound": running, "streams": [], "output": output, "default_device": "",
            "devices": list(devices), "rate": None, "quantum": None, "latency": None, "playing": None,
            "engines": list(engines)}


def engine_state(pid: int = 4242, rate: int = 48000, kind: str = "installed", refusal=None, **playing) -> dict:
    """One engine's entry in that document, as zcctl prints it."""
    return {"file": f"engine-{pid}-1.json", "pid": pid, "instance": 1, "host": "zurocontrol-sink", "rate": rate,
            "block": 1024, "cycle": 256, "latency": 1024, "enabled": True, "playing": {"kind": kind, "what": "", **playing},
            "refusal": {"reason": refusal, "at": 1} if refusal else None, "late_cycles": 0,
            "nonfinite_blocks": 0, "updated": 1}
