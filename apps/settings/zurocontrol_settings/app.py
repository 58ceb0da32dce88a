# SPDX-License-Identifier: MIT
"""The application: one window, the library started for as long as it runs."""

from __future__ import annotations

import os
import sys
import tempfile
from typing import List, Optional

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Adw", "1")
from gi.repository import Adw, Gio, GLib, Gtk  # noqa: E402

import zurocontrol  # noqa: E402

from . import APPLICATION_ID, __version__  # noqa: E402
from .viewmodel import SettingsModel, error_message  # noqa: E402
from .window import SettingsWindow  # noqa: E402


def start_library() -> zurocontrol.Library:
    """Starts the library from an empty directory: a start installs the
    packages it finds in its working directory, which must not be wherever
    the user happened to launch the application."""
    library = zurocontrol.Library()
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="zurocontrol-settings-") as empty:
        os.chdir(empty)
        try:
            library.start()
        finally:
            os.chdir(here)
    return library


class SettingsApplication(Adw.Application):
    def __init__(self) -> None:
        super().__init__(application_id=APPLICATION_ID,
                         flags=getattr(Gio.ApplicationFlags, "DEFAULT_FLAGS", Gio.ApplicationFlags.FLAGS_NONE))
        self.library: Optional[zurocontrol.Library] = None
        self.model: Optional[SettingsModel] = None
        self.window: Optional[Adw.ApplicationWindow] = None
        about = Gio.SimpleAction.new("about", None)
        about.connect("activate", lambda *_: self._about())
        self.add_action(about)
        quit_action = Gio.SimpleAction.new("quit", None)
        quit_action.connect("activate", lambda *_: self.quit())
        self.add_action(quit_action)
        self.set_accels_for_action("app.quit", ["<Control>q"])

    def do_activate(self) -> None:
        if self.window is None:
            try:
                self.library = start_library()
                self.model = SettingsModel(self.library, GLib.idle_add)
                self.window = SettingsWindow(self, self.model)
            except (zurocontrol.ZuroControlError, zurocontrol.LibraryNotFoundError) as error:
                self.window = self._failure_window(str(error_message(error)))
        self.window.present()

    def _failure_window(self, text: str) -> Adw.ApplicationWindow:
        window = Adw.ApplicationWindow(application=self, title="ZuroControl Settings")
        window.set_default_size(480, 360)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.append(Adw.HeaderBar())
        page = Adw.StatusPage(icon_name="dialog-error-symbolic", title="ZuroControl Cannot Start",
                              description=GLib.markup_escape_text(text), vexpand=True)
        box.append(page)
        window.set_content(box)
        return window

    def _about(self) -> None:
        about = Adw.AboutWindow(application=self, transient_for=self.window, application_name="ZuroControl Settings",
                                application_icon=APPLICATION_ID, version=__version__,
                                developer_name="ZuroControl", license_type=Gtk.License.MIT_X11,
                                comments="Choose the filter of your audio engine and manage filter packages")
        about.present()

    def do_shutdown(self) -> None:
        if self.model is not None:
            self.model.close()
        if self.library is not None and self.library.started:
            self.library.stop()
        Adw.Application.do_shutdown(self)


def main(argv: Optional[List[str]] = None) -> int:
    GLib.set_application_name("ZuroControl Settings")
    return SettingsApplication().run(sys.argv if argv is None else argv)
