# SPDX-License-Identifier: MIT
"""zurocontrol.engines() and EngineWatcher over the runtime files, as zcctl
reads them: live, well-formed engines only, and a callback on every change."""

import json
import os
import threading
import time

import pytest

import zurocontrol
from conftest import needs_zcctl

pytestmark = needs_zcctl


def engine_file(folder, pid, instance=0, **changes):
    document = {"pid": pid, "instance": instance, "host": "jalv", "rate": 48000, "block": 1024, "cycle": 256,
                "latency": 0, "enabled": True,
                "playing": {"kind": "installed", "what": "installed filter (48000 Hz, mono, 2048 frames)",
                            "speaker": "HD 600", "effect": 1},
                "refusal": None, "late_cycles": 2, "nonfinite_blocks": 0, "updated": 1799000000}
    document.update(changes)
    path = folder / f"engine-{pid}-{instance}.json"
    path.write_text(json.dumps(document))
    return path


@pytest.fixture
def runtime(tmp_path, monkeypatch):
    run = tmp_path / "run"
    (run / "zurocontrol").mkdir(parents=True, mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(run))
    return run / "zurocontrol"


def test_only_live_well_formed_engines_are_listed(runtime):
    engine_file(runtime, os.getpid(), 0)
    engine_file(runtime, os.getpid(), 1, rate="fast")  # not a number
    engine_file(runtime, os.getpid(), 2, refusal={"reason": "a WAVE file of 3 channels", "at": 1})
    child = os.fork()
    if child == 0:
        os._exit(0)
    os.waitpid(child, 0)
    engine_file(runtime, child)  # its process is gone
    found = zurocontrol.engines()
    assert [(e.pid, e.instance) for e in found] == [(os.getpid(), 0), (os.getpid(), 2)]
    first = found[0]
    assert (first.kind, first.speaker, first.effect, first.cycle, first.late_cycles) == ("installed", "HD 600", 1, 256, 2)
    assert first.refusal is None and not first.passing_through
    assert found[1].refusal == "a WAVE file of 3 channels"


class Heard:
    """A watcher's callback: what it was called with (as ``take`` puts it),
    to be waited for."""

    def __init__(self, take):
        self.calls = []
        self._take = take
        self._changed = threading.Condition()

    def __call__(self, value):
        with self._changed:
            self.calls.append(self._take(value))
            self._changed.notify_all()

    def wait_for(self, count):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.calls) >= count, timeout=10), self.calls

    def wait_until(self, last):
        """Until the latest call is ``last``."""
        with self._changed:
            assert self._changed.wait_for(lambda: self.calls and self.calls[-1] == last, timeout=10), self.calls


def test_the_watcher_calls_back_on_every_change(runtime):
    heard = Heard(lambda found: [(e.instance, e.cycle) for e in found])
    with zurocontrol.EngineWatcher(heard, interval=0.05):
        heard.wait_for(1)
        path = engine_file(runtime, os.getpid(), 0)
        heard.wait_for(2)
        engine_file(runtime, os.getpid(), 0, cycle=512, updated=1799000001)
        heard.wait_for(3)
        path.unlink()
        heard.wait_for(4)
    assert heard.calls[:4] == [[], [(0, 256)], [(0, 512)], []]


def sink_file(folder, pid):
    """sink.json as the sink writes it: beside, then renamed over."""
    document = {"pid": pid, "sink": {"name": "effect_input.zurocontrol", "description": "ZuroControl",
                                     "exists": True, "id": 31, "state": "running"},
                "output": {"name": "headphones", "description": "Headphones"},
                "devices": [{"name": "headphones", "description": "Headphones"}], "streams": [], "moved": [],
                "default_device": "headphones"}
    (folder / "sink.json.tmp").write_text(json.dumps(document))
    (folder / "sink.json.tmp").rename(folder / "sink.json")


def test_the_watchers_are_told_and_do_not_look(runtime, tmp_path, monkeypatch):
    """An hour between looks: what arrives in time was told by the folder.
    The folder itself comes after the watch starts, goes, and comes again."""
    monkeypatch.setenv("ZCCTL_SYSTEMCTL", str(tmp_path / "no-such-systemctl"))
    runtime.rmdir()
    me = os.getpid()
    heard = Heard(lambda status: (status.running, status.pid, status.output.name if status.output else None,
                                  [e.cycle for e in status.engines]))
    with zurocontrol.SinkWatcher(heard, interval=3600) as watcher:
        heard.wait_until((False, None, None, []))
        runtime.mkdir(mode=0o700)
        sink_file(runtime, me)
        heard.wait_until((True, me, "headphones", []))
        engine_file(runtime, me, 0)
        heard.wait_until((True, me, "headphones", [256]))
        (runtime / "sink.json").unlink()
        (runtime / f"engine-{me}-0.json").unlink()
        runtime.rmdir()
        heard.wait_until((False, None, None, []))
        runtime.mkdir(mode=0o700)
        engine_file(runtime, me, 0, cycle=64)
        heard.wait_until((False, None, None, [64]))
        # Asked, it reads again though nothing changed.
        count = len(heard.calls)
        watcher.refresh()
        heard.wait_for(count + 1)

    # A write in progress (.tmp) or a lock is no change.
    found = Heard(lambda engines: [e.instance for e in engines])
    with zurocontrol.EngineWatcher(found, interval=3600):
        found.wait_for(1)
        (runtime / "sink.json.lock").write_text("")
        (runtime / "engine-1-0.json.tmp").write_text("{")
        time.sleep(0.3)
        assert found.calls == [[0]]
        engine_file(runtime, me, 1)
        found.wait_for(2)
    assert found.calls == [[0], [0, 1]]


def test_sink_status_without_a_sink(runtime, tmp_path, monkeypatch):
    # No systemctl that answers: the unit's state is unknown, nothing runs.
    monkeypatch.setenv("ZCCTL_SYSTEMCTL", str(tmp_path / "no-such-systemctl"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))  # zcctl is run by its path
    status = zurocontrol.sink_status()
    assert not status.installed
    program = bin_dir / "zurocontrol-sink"
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    assert zurocontrol.sink_status().installed
    assert (status.unit_active, status.running, status.exists, status.carries_sound) == ("unknown", False, False, False)
    assert status.pid is None
    assert status.output is None and status.rate is None and status.engines == ()


def test_devices_are_remembered_listed_and_forgotten():
    zurocontrol.remember_device("--odd name", description="Odd", filter_class=1, room=2)
    stored = zurocontrol.remember_device("Speakers", effect=0)
    # What is not given is what plays now.
    assert (stored.name, stored.filter_class, stored.room) == ("Speakers", 1, 1)
    listed = {d.name: d for d in zurocontrol.devices()}
    assert set(listed) == {"--odd name", "Speakers"}
    assert (listed["--odd name"].description, listed["--odd name"].room) == ("Odd", 2)
    zurocontrol.forget_device("--odd name")
    assert [d.name for d in zurocontrol.devices()] == ["Speakers"]
    with pytest.raises(zurocontrol.ZcctlError):
        zurocontrol.forget_device("--odd name")
