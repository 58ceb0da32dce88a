# SPDX-License-Identifier: MIT
"""The real window on a private store, driven in this process.

Run under a private D-Bus session and X server:
``dbus-run-session -- xvfb-run -a python3 -m pytest test_window.py``.
The tests run in order on one application, each going on from the state
the one before left.
"""

import contextlib
import json
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import copy_samples, engine_state, fake_pkexec, fake_zcctl, float_wave, sink_status, stored, zcctl

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    registry = home / ".registry"
    registry.mkdir(mode=0o700)
    # Before GTK and the library start: both read their environment once.
    os.environ.update(HOME=str(home), ZC_REGISTRY_DIR=str(registry), XDG_CONFIG_HOME=str(home / ".config"),
                      XDG_DATA_HOME=str(home / ".local" / "share"), XDG_CACHE_HOME=str(home / ".cache"))
    os.chdir(home)
    return home


@pytest.fixture(scope="module")
def samples(home):
    packages = copy_samples(home / "Filter packages")
    for package in packages:
        zcctl("install", str(package))
    return packages


def spin(condition, timeout=10.0):
    """Runs the main loop until condition() holds; the seconds it took."""
    from gi.repository import GLib

    context = GLib.MainContext.default()
    started = time.monotonic()
    while not condition():
        if time.monotonic() - started > timeout:
            raise AssertionError(f"not within {timeout} s: {condition.__doc__ or condition}")
        if not context.iteration(False):
            time.sleep(0.002)
    return time.monotonic() - started


@contextlib.contextmanager
def opened_window():
    """The application's window, shown; closed with the application after."""
    from zurocontrol_settings.app import SettingsApplication

    from gi.repository import GLib

    GLib.set_application_name("ZuroControl Settings")
    application = SettingsApplication()
    assert application.register(None)
    application.activate()
    window = application.window
    spin(lambda: window.get_mapped() and window.get_width() > 0)
    yield window
    application.model.close()
    application.library.stop()
    window.destroy()


@pytest.fixture(scope="module")
def window(home, samples):
    with opened_window() as window:
        yield window


def settle():
    """Lets the change passes of the last write arrive and be shown."""
    from gi.repository import GLib

    context = GLib.MainContext.default()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        context.iteration(False)
        time.sleep(0.005)


def labels(string_list):
    return [string_list.get_string(i) for i in range(string_list.get_n_items())]


def test_choosing_a_room_goes_into_the_store(window):
    assert window.messages == []
    window.room_checks[3].activate()
    assert (stored("class"), stored("room")) == ("1", "3")
    assert window.now_row.get_title() == "Large room, built-in"
    assert window.room_checks[3].get_active() and not window.room_checks[1].get_active()
    settle()
    assert window.messages == []


def test_choosing_an_installed_speaker_model_and_effect(window):
    models = labels(window.model_names)
    assert models[:2] == ["Studio Monitor", "HD 600"]
    window.model_row.set_selected(models.index("HD 600"))
    assert (stored("class"), stored("speaker"), stored("effect")) == ("2", "HD 600", "0")
    assert labels(window.effect_names) == ["Neutral (effect 0)", "Crossfeed (effect 1)"]
    window.effect_row.set_selected(1)
    assert (stored("class"), stored("speaker"), stored("effect")) == ("2", "HD 600", "1")
    assert window.now_row.get_title() == "HD 600, Crossfeed (effect 1)"
    assert window.installed_check.get_active()
    assert window.valid_label.get_label() == "Yes"
    settle()
    assert window.messages == []


def test_a_change_by_another_process_shows_within_a_second(window):
    zcctl("set", "class", "1")
    zcctl("set", "room", "2")

    def shown():
        """the room chosen by zcctl shown"""
        return window.room_checks[2].get_active() and window.now_row.get_title() == "Medium room, built-in"

    assert spin(shown, timeout=1.0) < 1.0

    zcctl("set", "rate", "44100")

    def rate_shown():
        """44.1 kHz shown, HD 600 saying it has no filter at this rate"""
        return (window.rate_label.get_label() == "44.1 kHz"
                and "HD 600 (no filter at this rate)" in labels(window.model_names))

    assert spin(rate_shown, timeout=1.0) < 1.0
    assert window.now_row.get_subtitle() == "Made by the engine for 44.1 kHz"


def test_nothing_matching_is_a_message_shown_whole_with_the_status(window):
    # HD 600 is still the stored speaker model, at a rate it has no filter for.
    assert window.model_names.get_string(window.model_row.get_selected()) == "HD 600 (no filter at this rate)"
    assert window.effect_names.get_string(window.effect_row.get_selected()) == "No filter at 44.1 kHz"
    window.installed_check.activate()
    import zurocontrol

    assert [str(m) for m in window.messages] == [f"StatusNoMatchingFilter (40): {zurocontrol.status_sentence(40)}"]
    # Shown whole until dismissed, however long the sentence.
    assert window.banner_text == f"StatusNoMatchingFilter (40): {zurocontrol.status_sentence(40)}"
    settle()
    assert window.banner_text is not None
    assert stored("class") == "2" and window.now_row.get_title() == "No filter"
    assert window.valid_label.get_label() == "No"
    window.messages.clear()
    zcctl("set", "rate", "48000")
    spin(lambda: window.rate_label.get_label() == "48 kHz")


def test_install_shows_the_check_then_installs(window, home):
    desk = home / "Filter packages" / "desk.zcf"
    with zipfile.ZipFile(desk, "w") as archive:
        archive.writestr("Version.txt", "1.0")
        archive.writestr("desk.zuf", '{DESK-1}\nFilterClass = 2\nSampleRate = 48000\nSpeakerModel = "Desk"\n'
                                     'EffectID = 0\nModel = "Flat"\nFilePath = "desk.bin"\n')
        archive.writestr("desk.bin", float_wave(48000, [0.5]))
    # The file chooser's answer leads to the review.
    from gi.repository import Adw, Gio, Gtk

    chooser = window.choose_package()
    assert chooser.set_file(Gio.File.new_for_path(str(desk)))
    spin(lambda: chooser.get_file() is not None)  # the folder loads first
    chooser.emit("response", Gtk.ResponseType.ACCEPT)
    dialog = window.review
    assert dialog is not None and dialog.get_heading() == "Install desk.zcf?"
    assert dialog.get_body().splitlines() == ["1 filter would be installed.", "• Desk, Flat (effect 0), 48 kHz"]
    assert dialog.get_default_response() == "install" and not dialog.has_response("force")
    assert "{DESK-1}" not in [e["key"] for e in json.loads(zcctl("list", "--json").stdout)["entries"]]
    dialog.response("install")
    assert "{DESK-1}" in [e["key"] for e in json.loads(zcctl("list", "--json").stdout)["entries"]]
    assert "Desk" in labels(window.model_names)
    titles = [group.get_title() for group in window._package_groups]
    assert titles == ["studio.zcf", "headphones.zcf", "desk.zcf"]
    assert window._package_groups[2].get_description() == "~/Filter packages/desk.zcf"

    # What check calls an error is installed only on "Install Anyway"; a
    # file check cannot read, not at all.
    silent = home / "silent.zcf"
    with zipfile.ZipFile(silent, "w") as archive:
        archive.writestr("Version.txt", "1.0")
        archive.writestr("silent.zuf", '{SILENT-1}\nFilterClass = 2\nSampleRate = 48000\nSpeakerModel = "Quiet"\n'
                                       'EffectID = 0\nFilePath = "silent.bin"\n')
        archive.writestr("silent.bin", b"RIFF\4\0\0\0WAVE")
    dialog = window.review_package(str(silent))
    assert dialog.get_body().splitlines()[0] == "1 filter would be installed, but check finds errors in the package."
    assert not dialog.has_response("install") and dialog.get_default_response() == "cancel"
    assert dialog.get_response_label("force") == "Install _Anyway"
    assert dialog.get_response_appearance("force") == Adw.ResponseAppearance.DESTRUCTIVE
    dialog.response("cancel")
    assert "{SILENT-1}" not in [e["key"] for e in json.loads(zcctl("list", "--json").stdout)["entries"]]
    window.review_package(str(silent)).response("force")
    assert "{SILENT-1}" in [e["key"] for e in json.loads(zcctl("list", "--json").stdout)["entries"]]

    # Each package has its own Remove, which asks first.
    titles = [group.get_title() for group in window._package_groups]
    assert titles == ["studio.zcf", "headphones.zcf", "desk.zcf", "silent.zcf"]
    assert all(button.get_sensitive() for button, _ in window._remove_buttons)
    dialog = window.confirm_remove(window.state.packages[3])
    assert dialog.get_heading() == "Remove silent.zcf?"
    assert dialog.get_body() == ("Its filter is removed from the catalogue, for every user of this computer. "
                                 "The package file stays where it is.")
    assert dialog.get_default_response() == "cancel"
    dialog.response("cancel")
    assert len(window._package_groups) == 4
    window.confirm_remove(window.state.packages[3]).response("remove")
    assert "{SILENT-1}" not in [e["key"] for e in json.loads(zcctl("list", "--json").stdout)["entries"]]
    assert [group.get_title() for group in window._package_groups] == titles[:3]
    assert silent.is_file()

    broken = home / "broken.zcf"
    broken.write_text("not a package")
    dialog = window.review_package(str(broken))
    assert dialog.get_body().splitlines()[0] == "Installing would answer StatusPackageOpenFailed (30)."
    assert not dialog.has_response("install") and not dialog.has_response("force")
    dialog.response("cancel")
    window.messages.clear()


def test_a_polkit_refusal_is_a_message_and_the_window_stays_live(window, home, monkeypatch):
    import zurocontrol

    monkeypatch.setattr(zurocontrol, "machine_catalogue_writable", lambda: False)
    monkeypatch.setattr(window.model, "_pkexec", fake_pkexec(home, "sleep 0.5; exit 126"))
    dialog = window.confirm_remove_all()
    dialog.response("remove")
    assert window.busy and not window.remove_row.get_sensitive()
    assert window._remove_buttons and not any(button.get_sensitive() for button, _ in window._remove_buttons)
    ticks = []
    from gi.repository import GLib

    GLib.timeout_add(50, lambda: ticks.append(1) or window.busy)
    spin(lambda: not window.busy, timeout=20)
    assert len(ticks) >= 3  # the main loop ran while pkexec waited
    assert [m.title for m in window.messages] == ["Authorisation needed to remove the installed filters",
                                                  "Not authorised"]
    assert window.remove_row.get_sensitive()
    # Without write access only the helper's own copies can go one by one:
    # these packages were installed from the user's folders.
    assert not any(button.get_sensitive() for button, _ in window._remove_buttons)
    assert window._remove_buttons[0][0].get_tooltip_text() == ("Installed by another program: remove it there, "
                                                               "or remove all")
    assert len(json.loads(zcctl("list", "--json").stdout)["entries"]) == 5  # nothing removed
    window.messages.clear()


def test_an_impulse_response_is_imported_then_installed_as_a_package(window, home):
    responses = home / "Responses"
    responses.mkdir()
    room = responses / "room.irs"
    room.write_bytes(float_wave(96000, [1.0, 0.0], [0.25, 0.0], [0.25, 0.0], [1.0, 0.5]))
    dialog = window.import_dialog([str(room)])
    speaker, name, effect, pair, rates = window.import_form
    assert dialog.get_body() == "room.irs" and dialog.get_response_enabled("import")
    # The selected model, and its first effect with no filter at these rates.
    assert (speaker.get_text(), name.get_text(), effect.get_value()) == ("HD 600", "room", 2)
    assert [r for r, check in rates.items() if check.get_active()] == [44100, 48000, 96000]
    speaker.set_text("Living room")
    effect.set_value(0)
    rates[96000].set_active(False)
    dialog.response("import")

    review = window.review
    assert review.get_heading() == "Install room.zcf?"
    assert review.get_body().splitlines()[1:] == ["• Living room, room (effect 0), 44.1 kHz",
                                                  "• Living room, room (effect 0), 48 kHz"]
    review.response("install")
    assert "Living room" in labels(window.model_names)
    kept = home / ".local" / "share" / "zurocontrol" / "filters" / "room.zcf"
    assert display(kept, home) in [group.get_description() for group in window._package_groups]

    # A refusal is shown whole, in a dialog that stays until it is closed.
    dialog = window.import_dialog([str(room)])
    window.import_form[0].set_text('Say "hi"')
    dialog.response("import")
    assert window.error_dialog.get_heading() == "The Impulse Response Was Not Imported"
    assert window.error_dialog.get_body().endswith('holds a double quote, which a filter description cannot carry')
    window.error_dialog.response("close")
    assert window.error_dialog is None and window.import_form is None

    # A file the engine would not play is said at once, and not imported.
    bad = responses / "bad.wav"
    bad.write_bytes(b"RIFF\4\0\0\0WAVE")
    dialog = window.import_dialog([str(bad)])
    assert dialog.get_body() == "bad.wav: malformed: no fmt chunk"
    assert not dialog.get_response_enabled("import")
    dialog.response("cancel")
    window.messages.clear()
    window.review = None
    import gc

    gc.collect()  # the closed dialogs leave the accessible tree before it is walked
    settle()


def display(path, home):
    return "~" + str(path)[len(str(home)):]


def walk_accessible_tree():
    """The controls of this process as AT-SPI shows them to another process,
    or None when a node went away while it was walked."""
    walker = subprocess.Popen([sys.executable, str(HERE / "a11y_walk.py"), str(os.getpid())],
                              stdout=subprocess.PIPE, text=True)
    # The walk asks this process, which must go on answering meanwhile.
    spin(lambda: walker.poll() is not None, timeout=60)
    if walker.returncode == 75:
        return None
    assert walker.returncode == 0
    return json.loads(walker.stdout.read())


def test_every_control_carries_an_accessible_label(window):
    from zurocontrol_settings.viewmodel import Message

    # A message shown, with its dismiss button; a walk that meets a node
    # gone away is made again.
    window.tell([Message("A message shown, with its button")])
    settle()
    controls = None
    for _attempt in range(3):
        controls = walk_accessible_tree()
        if controls:
            break
    assert controls, "no walk of the accessible tree came through"
    roles = [c["role"] for c in controls]
    # Both pages: the room and installed radios, the combo rows, the sound
    # switch, the view switcher's tabs, the main menu, the catalogue's
    # action and entry rows.
    checks = [c["name"] for c in controls if c["role"] == "check box"]  # a switch is one too
    assert checks == ["ZuroControl Sound", "Off", "Small room", "Medium room", "Large room",
                      "Use an installed filter"]
    assert roles.count("combo box") >= 2
    assert roles.count("page tab") >= 2 and roles.count("push button") >= 2
    assert roles.count("list item") >= 10
    assert {"role": "push button", "name": "Dismiss message"} in [{k: c[k] for k in ("role", "name")}
                                                                  for c in controls]
    unnamed = [c for c in controls if not c["name"].strip() or c["name"].startswith(("Gtk", "Adw"))]
    assert unnamed == []
    names = {c["name"] for c in controls}
    assert {"Install Package…", "Import Impulse Response…", "Remove All Installed Filters…", "Large room",
            "Speaker model", "Effect"} <= names
    window.banner_dismiss.emit("clicked")
    assert window.banner_text is None


HEADPHONES = {"name": "alsa_output.usb-Sennheiser", "description": "HD 600 on USB"}


@pytest.fixture(scope="module")
def desk(home):
    """A stand-in for the desktop's sink: a zcctl whose sink and device
    commands answer from files (conftest.fake_zcctl)."""
    folder = home / "desk"
    folder.mkdir()
    real = os.environ["ZC_ZCCTL"]
    os.environ["ZC_ZCCTL"] = str(fake_zcctl(folder))
    yield folder
    os.environ["ZC_ZCCTL"] = real


def answer_status(desk, document, rc=0, stderr=""):
    (desk / "sink-status.json").write_text(json.dumps(document) if document is not None else "")
    (desk / "sink-status.rc").write_text(str(rc))
    (desk / "sink-status.stderr").write_text(stderr)


def test_the_output_section_follows_the_sink(window, desk):
    answer_status(desk, None, rc=2, stderr="The following argument was not expected: sink\n")
    window.read_output()
    spin(lambda: window.sound_row.get_subtitle() == "Not installed: install zurocontrol-sink")
    assert not window.sound_switch.get_sensitive() and not window.device_row.get_visible()

    for attribute, value in (("rate", "48000"), ("speaker", "HD 600"), ("effect", "1"), ("class", "2")):
        zcctl("set", attribute, value, check=False)
    answer_status(desk, sink_status(output=HEADPHONES, devices=[HEADPHONES], engines=[
        engine_state(kind="installed", speaker="HD 600", effect=1)]))
    window.read_output()
    spin(lambda: window.sound_row.get_subtitle() == "Playing HD 600, Crossfeed at 48 kHz")
    assert window.sound_switch.get_active() and window.sound_switch.get_sensitive()
    assert window.device_row.get_subtitle() == "HD 600 on USB"
    assert window.device_choice_row.get_visible()
    assert window.device_choice_row.get_title() == "When playing to HD 600 on USB, use"
    assert window.device_choice_names.get_string(window.device_choice_row.get_selected()) == "The filter chosen above"

    # The filter for the device is remembered through zcctl device.
    names = labels(window.device_choice_names)
    window.device_choice_row.set_selected(names.index("Large room, built-in"))
    assert (desk / "calls.log").read_text().splitlines()[-1] == (
        "device set alsa_output.usb-Sennheiser --description HD 600 on USB --class 1 --room 3")

    # The response of what plays, drawn under Now Playing: four paths.
    spin(lambda: window.now_row.get_title() == "HD 600, Crossfeed (effect 1)")
    assert [p.name for p in window.response_plot.view.response.paths] == [
        "left to left", "left to right", "right to left", "right to right"]
    assert window.response_plot.describe().startswith("Magnitude response, 20 Hz to 24kHz: left to left from ")
    window.stack.set_visible_child_name("filter")
    spin(lambda: window.response_plot.drawn == 4)  # drawn, all four
    # Its legend hides none of them (the direct paths pass the top right).
    box, covered = window.response_plot.legend
    assert covered == 0 and box[2] <= window.response_plot.get_width()

    # Switching off runs zcctl sink off without blocking the window; a
    # refusal is told whole.
    (desk / "sink-off.rc").write_text("1")
    window.sound_switch.set_active(False)
    spin(lambda: "sink off" in (desk / "calls.log").read_text() and not window._switching)
    from zurocontrol_settings.viewmodel import Message

    assert window.messages[-1] == Message("ZuroControl sound was not switched off", "zcctl exited with 1")
    (desk / "sink-off.rc").write_text("0")
    answer_status(desk, sink_status(running=False, active="inactive", enabled="disabled"))
    window.read_output()
    spin(lambda: window.sound_row.get_subtitle() == "Off")
    assert not window.sound_switch.get_active() and not window.device_choice_row.get_visible()
    window.messages.clear()
    window.banner.set_reveal_child(False)


def test_the_legend_goes_where_no_curve_is():
    from zurocontrol_settings.response_plot import place_legend

    area = (40.0, 10.0, 440.0, 160.0)
    xs = [40.0 + 4.0 * i for i in range(101)]
    # Nothing in the way: the top right.
    assert place_legend([(xs, [150.0] * 101)], area, 100, 52) == ((337.0, 13.0, 437.0, 65.0), 0)
    # A curve along the top, falling steeply into the top right corner, as
    # a direct path near 10 to 20 kHz: below it, or on the left.
    falling = [20.0] * 80 + [20.0 + 6.0 * i for i in range(1, 22)]
    (left, top, right, bottom), covered = place_legend([(xs, falling)], area, 100, 52)
    assert covered == 0 and (top > 23.0 or right < 40.0 + 4.0 * 80) and left >= 40.0 and bottom <= 160.0
    # A plot full of curves: the place that hides the least.
    full = [(xs, [10.0 + 3.0 * row] * 101) for row in range(51)]
    assert place_legend(full, area, 100, 52)[1] > 0


def test_screenshots_of_every_view(window, desk, home, request, tmp_path):
    """Both pages in the light and the dark style, the Output section on,
    the import dialog, and a message shown whole."""
    from gi.repository import Adw

    from zurocontrol_settings.viewmodel import Message

    from screenshot import save_png

    for attribute, value in (("rate", "48000"), ("speaker", "HD 600"), ("effect", "1"), ("class", "2")):
        zcctl("set", attribute, value, check=False)
    spin(lambda: window.now_row.get_title() == "HD 600, Crossfeed (effect 1)")
    window.banner.set_reveal_child(False)  # no message in the pictures
    directory = Path(request.config.getoption("--screenshots") or tmp_path)
    directory.mkdir(parents=True, exist_ok=True)

    def picture(widget, name):
        settle()
        path = directory / f"{name}.png"
        save_png(widget, str(path))
        header = path.read_bytes()[:24]
        assert header[:8] == b"\x89PNG\r\n\x1a\n"
        assert (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")) == (
            widget.get_width(), widget.get_height())

    answer_status(desk, sink_status(output=HEADPHONES, devices=[HEADPHONES], engines=[
        engine_state(kind="installed", speaker="HD 600", effect=1)]))
    window.read_output()
    spin(lambda: window.sound_row.get_subtitle() == "Playing HD 600, Crossfeed at 48 kHz")

    styles = Adw.StyleManager.get_default()
    try:
        for scheme, suffix in ((Adw.ColorScheme.FORCE_LIGHT, ""), (Adw.ColorScheme.FORCE_DARK, "-dark")):
            styles.set_color_scheme(scheme)
            for page in ("filter", "catalogue"):
                window.stack.set_visible_child_name(page)
                picture(window, page + suffix)
            room = home / "Responses" / "room.irs"
            dialog = window.import_dialog([str(room)])
            spin(lambda: dialog.get_mapped() and dialog.get_width() > 0)
            picture(dialog, "import" + suffix)
            dialog.response("cancel")
            window.stack.set_visible_child_name("filter")
            window.tell([Message("StatusNoMatchingFilter (40)", __import__("zurocontrol").status_sentence(40))])
            picture(window, "message" + suffix)
            window.banner.set_reveal_child(False)
        # And without the sink package.
        styles.set_color_scheme(Adw.ColorScheme.FORCE_LIGHT)
        answer_status(desk, sink_status(running=False, active="unknown", enabled="unknown", installed=False))
        window.read_output()
        spin(lambda: window.sound_row.get_subtitle() == "Not installed: install zurocontrol-sink")
        picture(window, "filter-no-sink")
    finally:
        styles.set_color_scheme(Adw.ColorScheme.DEFAULT)
        window.stack.set_visible_child_name("filter")


def test_an_uninstall_by_another_process_shows_within_a_second(window, request, tmp_path):
    from screenshot import save_png

    window.stack.set_visible_child_name("catalogue")
    assert window.remove_row.get_sensitive()
    zcctl("uninstall", "--all")

    def empty_shown():
        """the empty catalogue's status page"""
        return len(window._package_groups) == 1 and window.state is not None and not window.state.packages

    assert spin(empty_shown, timeout=1.0) < 1.0
    assert not window.remove_row.get_sensitive()  # nothing to remove
    assert window.install_row.get_sensitive() and window.import_row.get_sensitive()
    settle()
    directory = Path(request.config.getoption("--screenshots") or tmp_path)
    save_png(window, str(directory / "catalogue-empty.png"))

    # And an install, as quickly.
    package = copy_samples(Path(str(tmp_path)) / "again")[1]
    zcctl("install", str(package))
    assert spin(lambda: window.state is not None and len(window.state.packages) == 1, timeout=1.0) < 1.0
    assert window.remove_row.get_sensitive()
    window.stack.set_visible_child_name("filter")
