# SPDX-License-Identifier: MIT
"""The Output section of the real window against a running zurocontrol-sink
on a private PipeWire, set up by output_sink_test.sh: the sink on, its
output linked to the "Headphones" null sink, the sample package's
crossfeed selected. The tests run in order on one window."""

import json
import subprocess
from pathlib import Path

import pytest

from conftest import zcctl
from test_window import opened_window, settle, spin


@pytest.fixture(scope="module")
def window():
    with opened_window() as window:
        yield window


def shown(window, row, text):
    """Reads the sink's state afresh until the row says text: a read begun
    before the last change may still be on its way, and is let finish
    first."""
    def says():
        spin(lambda: not window._output_reading)
        window.read_output()
        spin(lambda: not window._output_reading)
        says.__doc__ = f"{row.get_title()!r} says {text!r}, not {row.get_subtitle()!r}"
        return row.get_subtitle() == text

    spin(says, timeout=20.0)


def told(window, row, text):
    """Waits, asking nothing, until the row says text: the window was told
    by the sink's files."""
    def says():
        says.__doc__ = f"{row.get_title()!r} says {text!r}, not {row.get_subtitle()!r}"
        return row.get_subtitle() == text

    spin(says, timeout=20.0)


def sink_status():
    return json.loads(zcctl("sink", "status", "--json").stdout)


def alive(pid):
    """Whether the process runs: there, and not a zombie waiting for its parent."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def move_output(old, new):
    """Links the sink's output to another device, as a session manager would:
    the new link first, then the old one goes."""
    for side in ("FL", "FR"):
        subprocess.run(["pw-link", f"effect_output.zurocontrol:output_{side}", f"{new}:playback_{side}"],
                       check=True, timeout=10)
    for side in ("FL", "FR"):
        subprocess.run(["pw-link", "-d", f"effect_output.zurocontrol:output_{side}", f"{old}:playback_{side}"],
                       check=True, timeout=10)


def test_the_section_shows_what_the_sink_plays_and_where(window, request):
    from screenshot import save_png

    shown(window, window.sound_row, "Playing HD 600, Crossfeed at 48 kHz")
    assert window.sound_switch.get_active() and window.sound_switch.get_state()
    assert window.sound_switch.get_sensitive()
    shown(window, window.device_row, "Headphones")
    assert window.device_choice_row.get_visible()
    assert window.device_choice_row.get_title() == "When playing to Headphones, use"

    # The response of what plays: the true-stereo crossfeed's four paths.
    window.stack.set_visible_child_name("filter")
    spin(lambda: window.response_plot.view is not None and window.response_plot.view.response is not None)
    assert [p.name for p in window.response_plot.view.response.paths] == [
        "left to left", "left to right", "right to left", "right to right"]
    spin(lambda: window.response_plot.drawn == 4)

    directory = Path(request.config.getoption("--screenshots"))
    directory.mkdir(parents=True, exist_ok=True)
    settle()
    save_png(window, str(directory / "output-sink.png"))
    assert (directory / "output-sink.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # The row follows the link, not the store: no device has an entry, so
    # the word stays. The window hears of it without asking.
    move_output("headphones", "speakers")
    told(window, window.device_row, "Speakers")
    assert window.device_choice_row.get_title() == "When playing to Speakers, use"
    assert window.sound_row.get_subtitle() == "Playing HD 600, Crossfeed at 48 kHz"
    assert window.messages == []


def test_switching_off_stops_the_sink(window):
    pid = sink_status()["pid"]
    assert isinstance(pid, int) and alive(pid)
    window.sound_switch.set_active(False)
    spin(lambda: not window._switching, timeout=30.0)
    assert window.messages == []
    status = sink_status()
    assert (status["running"], status["sink"]["exists"], status["unit"]["enabled"]) == (False, False, "disabled")
    assert not alive(pid)
    shown(window, window.sound_row, "Off")
    assert not window.sound_switch.get_active() and window.sound_switch.get_sensitive()
    assert window.device_row.get_subtitle() == "—" and not window.device_choice_row.get_visible()
