# SPDX-License-Identifier: MIT
"""The settings window: two pages over a SettingsModel (GTK 4.8, libadwaita 1.2)."""

from __future__ import annotations

import os
from typing import List, Optional, Sequence, Tuple

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Adw", "1")
from gi.repository import Adw, Gio, GLib, Gtk  # noqa: E402

import zurocontrol  # noqa: E402
from zurocontrol import InstalledPackage  # noqa: E402

from .viewmodel import (  # noqa: E402
    IMPORT_RATE_CHOICES,
    ROOMS,
    ImportRequest,
    Message,
    Privileged,
    SettingsModel,
    State,
    copies_directory,
    display_path,
    effect_choices,
    effect_label,
    findings,
    import_defaults,
    now_playing_response,
    rate_text,
    unreadable,
)
from .output import (  # noqa: E402
    FilterChoice,
    OutputState,
    choice_index,
    filter_choices,
    output_failed,
    output_state,
    remember,
    switch_command,
    switch_done,
)
from .response_plot import ResponsePlot  # noqa: E402


def set_accessible_label(widget: Gtk.Widget, text: str) -> None:
    widget.update_property([Gtk.AccessibleProperty.LABEL], [text])


def _value_text(value: object) -> str:
    if isinstance(value, zurocontrol.RawValue):
        return f"registry type {value.type}, {len(value.data)} bytes"
    if isinstance(value, str):
        return value or "(empty)"
    return str(value)


class SettingsWindow(Adw.ApplicationWindow):
    """One adaptive window: Filter (now playing and the choice) and Catalogue."""

    def __init__(self, application: Adw.Application, model: SettingsModel) -> None:
        super().__init__(application=application, title="ZuroControl Settings")
        self.set_default_size(600, 860)
        self.model = model
        self.state: Optional[State] = None
        # Messages shown, oldest first: what the user was told.
        self.messages: List[Message] = []
        self._updating = False
        self._busy = False
        # The last package review shown.
        self.review: Optional[Adw.MessageDialog] = None
        # The error shown in a dialog of its own, while it is.
        self.error_dialog: Optional[Adw.MessageDialog] = None
        # The import dialog's fields, while it is shown.
        self.import_form: Optional[tuple] = None
        self.output: Optional[OutputState] = None
        self._output_reading = False
        self._switching = False
        self._choices: List[FilterChoice] = []

        self.stack = Adw.ViewStack()
        title = Adw.ViewSwitcherTitle(stack=self.stack, title="ZuroControl Settings")
        header = Adw.HeaderBar(title_widget=title)
        menu = Gio.Menu()
        menu.append("_About ZuroControl Settings", "app.about")
        self.menu_button = Gtk.MenuButton(icon_name="open-menu-symbolic", menu_model=menu,
                                          tooltip_text="Main Menu", primary=True)
        set_accessible_label(self.menu_button, "Main menu")
        header.pack_end(self.menu_button)
        bar = Adw.ViewSwitcherBar(stack=self.stack)
        title.bind_property("title-visible", bar, "reveal", 0)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.append(header)
        box.append(self._build_banner())
        self.stack.set_vexpand(True)
        box.append(self.stack)
        box.append(bar)
        self.set_content(box)

        self.filter_page = self._build_filter_page()
        self.stack.add_titled_with_icon(self.filter_page, "filter", "Filter", "audio-speakers-symbolic")
        self.catalogue_page = Adw.PreferencesPage()
        self._build_catalogue_actions()
        self.stack.add_titled_with_icon(self.catalogue_page, "catalogue", "Catalogue",
                                        "system-software-install-symbolic")
        self._package_groups: List[Adw.PreferencesGroup] = []
        self._remove_buttons: List[Tuple[Gtk.Button, bool]] = []  # and whether its package is removable

        model.on_change(self.refresh)
        self.refresh()
        self._watch_catalogue()
        # The sink and the engines tell of every change through their files;
        # the device table, which another zcctl may change unannounced, is
        # read with each, and again when the window comes to the front.
        self._sink_watcher = zurocontrol.SinkWatcher(self._sink_changed, on_error=self._sink_unreadable)
        self.connect("notify::is-active", lambda *_: self.read_output() if self.is_active() else None)
        self.connect("destroy", lambda *_: self._sink_watcher.stop())

    # Building.

    def _build_banner(self) -> Gtk.Revealer:
        """Where messages stay, whole, until the user dismisses them."""
        self.banner_label = Gtk.Label(wrap=True, xalign=0, hexpand=True, selectable=True)
        self.banner_label.set_wrap_mode(2)  # Pango.WrapMode.WORD_CHAR: paths and keys break too
        dismiss = Gtk.Button(label="Dismiss", valign=Gtk.Align.CENTER)
        set_accessible_label(dismiss, "Dismiss message")
        dismiss.connect("clicked", lambda _b: self.banner.set_reveal_child(False))
        self.banner_dismiss = dismiss
        inner = Gtk.Box(spacing=12, margin_start=12, margin_end=12, margin_top=8, margin_bottom=8)
        inner.append(self.banner_label)
        inner.append(dismiss)
        frame = Gtk.Box()
        frame.add_css_class("card")
        frame.set_margin_start(12)
        frame.set_margin_end(12)
        frame.set_margin_top(6)
        frame.append(inner)
        self.banner = Gtk.Revealer(child=frame, reveal_child=False)
        return self.banner

    def _build_output_group(self) -> Adw.PreferencesGroup:
        group = Adw.PreferencesGroup(title="Output")
        self.sound_switch = Gtk.Switch(valign=Gtk.Align.CENTER)
        self.sound_switch.connect("state-set", self._on_sound_switched)
        self.sound_row = Adw.ActionRow(title="ZuroControl Sound", subtitle="Reading…",
                                       activatable_widget=self.sound_switch)
        self.sound_row.set_subtitle_lines(3)
        self.sound_row.add_suffix(self.sound_switch)
        group.add(self.sound_row)
        self.device_row = Adw.ActionRow(title="Plays to", subtitle="—")
        self.device_row.add_prefix(Gtk.Image.new_from_icon_name("audio-headphones-symbolic"))
        group.add(self.device_row)
        self.device_choice_names = Gtk.StringList()
        self.device_choice_row = Adw.ComboRow(title="When playing to this device, use", model=self.device_choice_names)
        self.device_choice_row.connect("notify::selected", self._on_device_choice)
        group.add(self.device_choice_row)
        return group

    def _build_filter_page(self) -> Adw.PreferencesPage:
        page = Adw.PreferencesPage()
        page.add(self._build_output_group())

        now = Adw.PreferencesGroup(title="Now Playing")
        self.now_row = Adw.ActionRow(title="No filter")
        self.now_row.set_subtitle_lines(2)
        icon = Gtk.Image.new_from_icon_name("audio-x-generic-symbolic")
        self.now_row.add_prefix(icon)
        now.add(self.now_row)
        self.rate_label = Gtk.Label()
        rate_row = Adw.ActionRow(title="Sample rate", subtitle="Set by the audio engine")
        rate_row.add_suffix(self.rate_label)
        now.add(rate_row)
        self.valid_label = Gtk.Label()
        valid_row = Adw.ActionRow(title="Valid", subtitle="Whether the engine can load this filter")
        valid_row.add_suffix(self.valid_label)
        now.add(valid_row)
        page.add(now)
        response = Adw.PreferencesGroup(title="Response", description="What the filter does to each frequency")
        self.response_plot = ResponsePlot()
        self.response_note = Gtk.Label(xalign=0, wrap=True)
        self.response_note.add_css_class("dim-label")
        card = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, margin_top=12, margin_bottom=12,
                       margin_start=12, margin_end=12)
        card.append(self.response_plot)
        card.append(self.response_note)
        frame = Gtk.Box()
        frame.add_css_class("card")
        frame.append(card)
        response.add(frame)
        page.add(response)

        rooms = Adw.PreferencesGroup(title="Built-in Rooms",
                                     description="Filters built into the engine, made for the current rate")
        self.room_checks: dict = {}
        group_leader: Optional[Gtk.CheckButton] = None
        for room, name in ROOMS:
            check = Gtk.CheckButton(valign=Gtk.Align.CENTER)
            if group_leader is None:
                group_leader = check
            else:
                check.set_group(group_leader)
            row = Adw.ActionRow(title=name, activatable_widget=check)
            row.add_prefix(check)
            check.connect("toggled", self._on_room_toggled, room)
            rooms.add(row)
            self.room_checks[room] = check
        page.add(rooms)

        installed = Adw.PreferencesGroup(title="Installed Filters",
                                         description="Filters from installed packages, for a speaker model")
        self.installed_check = Gtk.CheckButton(valign=Gtk.Align.CENTER, group=group_leader)
        self.installed_row = Adw.ActionRow(title="Use an installed filter", activatable_widget=self.installed_check)
        self.installed_row.add_prefix(self.installed_check)
        self.installed_check.connect("toggled", self._on_installed_toggled)
        installed.add(self.installed_row)
        self.model_names = Gtk.StringList()
        self.model_row = Adw.ComboRow(title="Speaker model", model=self.model_names)
        self.model_row.connect("notify::selected", self._on_model_selected)
        installed.add(self.model_row)
        self.effect_names = Gtk.StringList()
        self.effect_row = Adw.ComboRow(title="Effect", model=self.effect_names)
        self.effect_row.connect("notify::selected", self._on_effect_selected)
        installed.add(self.effect_row)
        page.add(installed)
        return page

    def _build_catalogue_actions(self) -> None:
        group = Adw.PreferencesGroup(title="Packages",
                                     description="Installed filters, by the package they came from")
        # Rows rather than header buttons: they keep their room in a narrow window.
        self.install_row = Adw.ActionRow(title="Install Package…", activatable=True,
                                            subtitle="Check a filter package (.zcf) and install its filters")
        self.install_row.add_prefix(Gtk.Image.new_from_icon_name("list-add-symbolic"))
        self.install_row.connect("activated", lambda _r: self.choose_package())
        self.import_row = Adw.ActionRow(title="Import Impulse Response…", activatable=True,
                                        subtitle="Make a filter of a WAVE or .irs file, then install it")
        self.import_row.add_prefix(Gtk.Image.new_from_icon_name("document-open-symbolic"))
        self.import_row.connect("activated", lambda _r: self.choose_responses())
        self.remove_row = Adw.ActionRow(title="Remove All Installed Filters…", activatable=True,
                                           subtitle="For every user of this computer")
        self.remove_row.add_prefix(Gtk.Image.new_from_icon_name("user-trash-symbolic"))
        self.remove_row.connect("activated", lambda _r: self.confirm_remove_all())
        group.add(self.install_row)
        group.add(self.import_row)
        group.add(self.remove_row)
        self.catalogue_page.add(group)

    # Showing the state.

    def tell(self, messages: Sequence[Message]) -> None:
        """Shows what one action has to say, whole, until it is dismissed
        or the next action speaks."""
        if not messages:
            return
        self.messages.extend(messages)
        self.banner_label.set_label("\n".join(str(m) for m in messages))
        self.banner.set_reveal_child(True)

    @property
    def banner_text(self) -> Optional[str]:
        return self.banner_label.get_label() if self.banner.get_reveal_child() else None

    def refresh(self) -> None:
        state, messages = self.model.read()
        self.tell(messages)
        if state is None:
            return
        self.state = state
        self._updating = True
        try:
            self._show_now_playing(state)
            self._show_choice(state)
            self._show_catalogue(state)
        finally:
            self._updating = False

    def _show_now_playing(self, state: State) -> None:
        now = state.now_playing
        self.now_row.set_title(GLib.markup_escape_text(now.title))
        self.now_row.set_subtitle(GLib.markup_escape_text(now.detail))
        self.rate_label.set_label(now.rate)
        self.valid_label.set_label("Yes" if now.valid else "No")
        view = now_playing_response(state.recorded, state.selection.sample_rate)
        self.response_plot.show_view(view)
        self.response_note.set_label(view.note)

    # The output: the sink, the device, the engine's word.

    def _watch_catalogue(self) -> None:
        # Every change of the machine store rings its doorbell, a file beside
        # it: an install or uninstall by any process shows at once.
        directory = os.environ.get("ZC_REGISTRY_DIR") or "/var/lib/zurocontrol"
        self._bell = Gio.File.new_for_path(os.path.join(directory, "machine.bell"))
        try:
            self._bell_monitor = self._bell.monitor_file(Gio.FileMonitorFlags.NONE, None)
        except GLib.Error:
            self._bell_monitor = None
            return
        self._bell_monitor.set_rate_limit(100)
        self._bell_pending = False

        def rang(*_args: object) -> None:
            if not self._bell_pending:
                self._bell_pending = True
                GLib.timeout_add(50, self._catalogue_changed)

        self._bell_monitor.connect("changed", rang)

    def _catalogue_changed(self) -> bool:
        self._bell_pending = False
        self.refresh()
        return False

    def read_output(self) -> None:
        """Has the sink's state read again (on the watcher's thread, in turn
        with what it reads of itself) and shown."""
        self._output_reading = True
        self._sink_watcher.refresh()

    def _sink_changed(self, status: zurocontrol.SinkStatus) -> None:
        # The watcher's thread.
        state = self.state
        self._post_output(output_state(status, state.entries if state is not None else ()))

    def _sink_unreadable(self, error: Exception) -> None:
        self._post_output(output_failed(error))

    def _post_output(self, output: OutputState) -> None:
        def show() -> bool:
            self._output_reading = False
            self._show_output(output)
            return False

        GLib.idle_add(show)

    def _show_output(self, output: OutputState) -> None:
        self.output = output
        self._updating = True
        try:
            self.sound_row.set_subtitle(GLib.markup_escape_text(output.word))
            if not self._switching:
                self.sound_switch.set_active(output.on)
                self.sound_switch.set_state(output.on)
            self.sound_switch.set_sensitive(output.installed and not self._switching)
            self.device_row.set_subtitle(GLib.markup_escape_text(output.device_text))
            self.device_row.set_visible(output.installed)
            device = output.device if output.on else None
            self.device_choice_row.set_visible(device is not None)
            if device is not None and self.state is not None:
                self.device_choice_row.set_title(GLib.markup_escape_text(f"When playing to {device.label}, use"))
                self._choices = filter_choices(self.state.entries)
                self.device_choice_names.splice(0, self.device_choice_names.get_n_items(),
                                                [c.label for c in self._choices])
                self.device_choice_row.set_selected(choice_index(self._choices, output.remembered.get(device.name)))
        finally:
            self._updating = False

    def _on_sound_switched(self, switch: Gtk.Switch, on: bool) -> bool:
        if self._updating or self._switching or (self.output is not None and self.output.on == on):
            return False
        self._switching = True
        switch.set_sensitive(False)
        self.sound_row.set_subtitle("Switching on…" if on else "Switching off…")
        flags = Gio.SubprocessFlags.STDOUT_SILENCE | Gio.SubprocessFlags.STDERR_PIPE
        try:
            process = Gio.Subprocess.new(list(switch_command(on)), flags)
        except GLib.Error as error:
            self._switching = False
            self.tell([Message("ZuroControl sound was not switched", error.message)])
            self.read_output()
            return True

        def finished(proc: Gio.Subprocess, result: Gio.AsyncResult) -> None:
            try:
                _ok, _out, err = proc.communicate_utf8_finish(result)
            except GLib.Error as error:
                err = error.message
            code = proc.get_exit_status() if proc.get_if_exited() else -1
            self._switching = False
            self.tell(switch_done(on, code, err or ""))
            self.read_output()

        process.communicate_utf8_async(None, None, finished)
        return False

    def _on_device_choice(self, *_args: object) -> None:
        if self._updating or self.output is None or self.output.device is None:
            return
        index = self.device_choice_row.get_selected()
        if index >= len(self._choices):
            return
        device = self.output.device
        if index == choice_index(self._choices, self.output.remembered.get(device.name)):
            return
        self.tell(remember(device, self._choices[index]))
        self.read_output()

    def _show_choice(self, state: State) -> None:
        room = state.builtin_room
        for number, check in self.room_checks.items():
            check.set_active(room == number)
        self.installed_check.set_active(state.installed)

        names = [choice.label for choice in state.models]
        selected = next((i for i, c in enumerate(state.models) if c.name == state.selection.speaker_model), None)
        if selected is None:
            names.append("Choose a model" if state.models else "No installed filters")
            selected = len(names) - 1
        self.model_names.splice(0, self.model_names.get_n_items(), names)
        self.model_row.set_selected(selected)
        self.model_row.set_sensitive(bool(state.models))
        self.installed_row.set_sensitive(bool(state.models))
        self.installed_row.set_subtitle("" if state.models else "Install a package on the Catalogue page first")

        effects = [choice.label for choice in state.effects]
        current = next((i for i, c in enumerate(state.effects) if c.effect == state.selection.effect), None)
        if current is None:
            effects.append(f"No filter at {rate_text(state.selection.sample_rate)}" if not state.effects
                           else "Choose an effect")
            current = len(effects) - 1
        self.effect_names.splice(0, self.effect_names.get_n_items(), effects)
        self.effect_row.set_selected(current)
        self.effect_row.set_sensitive(bool(state.effects))

    def _show_catalogue(self, state: State) -> None:
        for group in self._package_groups:
            self.catalogue_page.remove(group)
        self._package_groups = []
        self._remove_buttons = []
        self.remove_row.set_sensitive(bool(state.packages) and not self._busy)
        if not state.packages:
            group = Adw.PreferencesGroup()
            group.add(Adw.StatusPage(icon_name="folder-music-symbolic", title="No Filters Installed",
                                     description="Install a filter package (.zcf), or import an impulse "
                                                 "response, to add filters"))
            self._add_package_group(group)
        for package in state.packages:
            path = package.path or "Entries without a package"
            group = Adw.PreferencesGroup(title=GLib.markup_escape_text(os.path.basename(path)),
                                         description=GLib.markup_escape_text(display_path(path)))
            removable = self.model.removable(package)
            remove = Gtk.Button(label="Remove…", valign=Gtk.Align.CENTER, sensitive=removable and not self._busy)
            if removable:
                remove.set_tooltip_text(f"Remove the filters of {os.path.basename(path)}")
            elif package.path is None:
                remove.set_tooltip_text("These filters name no package: remove all to remove them")
            else:
                remove.set_tooltip_text("Installed by another program: remove it there, or remove all")
            set_accessible_label(remove, f"Remove {os.path.basename(path)}")
            remove.connect("clicked", lambda _b, chosen=package: self.confirm_remove(chosen))
            group.set_header_suffix(remove)
            self._remove_buttons.append((remove, removable))
            for entry in package.entries:
                rate = rate_text(entry.sample_rate) if entry.sample_rate is not None else "no rate"
                effect = effect_label(entry) if entry.effect is not None else "no effect"
                row = Adw.ExpanderRow(title=GLib.markup_escape_text(entry.speaker_model or "No speaker model"),
                                      subtitle=GLib.markup_escape_text(f"{effect} · {rate}"))
                set_accessible_label(row, f"{entry.speaker_model or 'No speaker model'}, {effect}, {rate}")
                row.add_row(Adw.ActionRow(title="Filter key", subtitle=GLib.markup_escape_text(entry.key)))
                for name, value in entry.values.items():
                    row.add_row(Adw.ActionRow(title=GLib.markup_escape_text(name),
                                              subtitle=GLib.markup_escape_text(_value_text(value))))
                group.add(row)
            self._add_package_group(group)

    def _add_package_group(self, group: Adw.PreferencesGroup) -> None:
        self.catalogue_page.add(group)
        self._package_groups.append(group)

    # Choosing.

    def _after(self, messages: List[Message]) -> None:
        self.tell(messages)
        # A refused choice leaves the widgets as they were; the change
        # callback refreshes after an accepted one, but only if anything
        # was written, so refresh now in any case.
        self.refresh()

    # The handlers below see every change of their widget, the window's own
    # included: a list model replaced while the combo row is notifying comes
    # back as one more notification. Choosing what is chosen already is
    # therefore nothing to do.

    def _on_room_toggled(self, check: Gtk.CheckButton, room: int) -> None:
        if self._updating or not check.get_active() or (self.state and self.state.builtin_room == room):
            return
        self._after(self.model.choose_room(room))

    def _selected_model(self) -> Optional[str]:
        index = self.model_row.get_selected()
        if self.state is None or index >= len(self.state.models):
            return None
        return self.state.models[index].name

    def _choose_installed(self, effect: Optional[int]) -> None:
        model = self._selected_model()
        if model is None or self.state is None:
            return
        if effect is None:
            effects = self.state.effects if model == self.state.selection.speaker_model else None
            if effects is None:  # the new model's effects at this rate
                effects = tuple(effect_choices(self.state.entries, model, self.state.selection.sample_rate))
            keep = [c.effect for c in effects if c.effect == self.state.selection.effect]
            effect = keep[0] if keep else (effects[0].effect if effects else self.state.selection.effect)
        chosen = self.state.selection
        if self.state.installed and (chosen.speaker_model, chosen.effect) == (model, effect):
            return
        self._after(self.model.choose_installed(model, effect))

    def _on_installed_toggled(self, check: Gtk.CheckButton) -> None:
        if self._updating or not check.get_active():
            return
        self._choose_installed(None)

    def _on_model_selected(self, *_args: object) -> None:
        if not self._updating:
            self._choose_installed(None)

    def _on_effect_selected(self, *_args: object) -> None:
        if self._updating or self.state is None:
            return
        index = self.effect_row.get_selected()
        if index < len(self.state.effects):
            self._choose_installed(self.state.effects[index].effect)

    # The catalogue.

    def choose_package(self) -> Gtk.FileChooserNative:
        chooser = Gtk.FileChooserNative(title="Install Filter Package", transient_for=self,
                                        action=Gtk.FileChooserAction.OPEN, accept_label="_Check")
        packages = Gtk.FileFilter(name="Filter packages (.zcf)")
        packages.add_suffix("zcf")
        chooser.add_filter(packages)
        everything = Gtk.FileFilter(name="All files")
        everything.add_pattern("*")
        chooser.add_filter(everything)

        def done(dialog: Gtk.FileChooserNative, response: int) -> None:
            chosen = dialog.get_file() if response == Gtk.ResponseType.ACCEPT else None
            dialog.destroy()
            path = chosen.get_path() if chosen is not None else None
            if path:
                self.review_package(path)

        chooser.connect("response", done)
        self._chooser = chooser  # a native dialog needs a reference while shown
        chooser.show()
        return chooser

    def review_package(self, path: str) -> Optional[Adw.MessageDialog]:
        """Shows what zcctl check finds in a package; installs on "Install",
        or on "Install Anyway" when check finds errors. A package check
        cannot read offers no install at all."""
        check, messages = self.model.check(path)
        self.tell(messages)
        if check is None:
            return None
        dialog = Adw.MessageDialog(transient_for=self, modal=True,
                                   heading=f"Install {os.path.basename(path)}?",
                                   body="\n".join(findings(check)))
        dialog.add_response("cancel", "_Cancel")
        if check.ok:
            dialog.add_response("install", "_Install")
            dialog.set_response_appearance("install", Adw.ResponseAppearance.SUGGESTED)
            dialog.set_default_response("install")
        elif not unreadable(check):
            dialog.add_response("force", "Install _Anyway")
            dialog.set_response_appearance("force", Adw.ResponseAppearance.DESTRUCTIVE)
            dialog.set_default_response("cancel")
        else:
            dialog.set_default_response("cancel")
        dialog.set_close_response("cancel")

        def answered(_dialog: Adw.MessageDialog, response: str) -> None:
            if response in ("install", "force"):
                self._run(*self.model.install(path, force=response == "force", check=check))

        dialog.connect("response", answered)
        dialog.present()
        self.review = dialog
        return dialog

    def choose_responses(self) -> Gtk.FileChooserNative:
        chooser = Gtk.FileChooserNative(title="Import Impulse Response", transient_for=self,
                                        action=Gtk.FileChooserAction.OPEN, accept_label="_Open",
                                        select_multiple=True)
        responses = Gtk.FileFilter(name="Impulse responses (.wav, .irs)")
        for suffix in ("wav", "wave", "irs"):
            responses.add_suffix(suffix)
        chooser.add_filter(responses)
        everything = Gtk.FileFilter(name="All files")
        everything.add_pattern("*")
        chooser.add_filter(everything)

        def done(dialog: Gtk.FileChooserNative, response: int) -> None:
            chosen = dialog.get_files() if response == Gtk.ResponseType.ACCEPT else None
            dialog.destroy()
            paths = [f.get_path() for f in chosen] if chosen is not None else []
            if paths and all(paths):
                self.import_dialog(paths)

        chooser.connect("response", done)
        self._chooser = chooser
        chooser.show()
        return chooser

    def show_error(self, heading: str, messages: Sequence[Message]) -> Adw.MessageDialog:
        """A failure that needs attention, whole, until the user closes it."""
        self.messages.extend(messages)
        dialog = Adw.MessageDialog(transient_for=self, modal=True, heading=heading,
                                   body="\n\n".join(str(m) for m in messages))
        dialog.add_response("close", "_Close")
        dialog.set_close_response("close")
        dialog.connect("response", lambda d, _r: (setattr(self, "error_dialog", None), GLib.idle_add(d.destroy)))
        dialog.present()
        self.error_dialog = dialog
        return dialog

    def import_dialog(self, paths: Sequence[str]) -> Adw.MessageDialog:
        """Asks what the files are for, imports them and goes on to the
        usual review and install."""
        assert self.state is not None
        defaults = import_defaults(paths, self.state.selection, self.state.entries)
        names = ", ".join(os.path.basename(p) for p in paths)
        dialog = Adw.MessageDialog(transient_for=self, modal=True, heading="Import Impulse Response",
                                   body=GLib.markup_escape_text(defaults.problem or names))
        form = Adw.PreferencesGroup()
        speaker = Adw.EntryRow(title="Speaker model", text=defaults.request.speaker_model)
        name = Adw.EntryRow(title="Name", text=defaults.request.name)
        effect = Gtk.SpinButton.new_with_range(0, 999, 1)
        effect.set_value(defaults.request.effect)
        effect.set_valign(Gtk.Align.CENTER)
        set_accessible_label(effect, "Effect")
        effect_row = Adw.ActionRow(title="Effect", subtitle="The number the selection chooses it by")
        effect_row.add_suffix(effect)
        for row in (speaker, name, effect_row):
            form.add(row)
        pair = Gtk.Switch(active=defaults.request.pair, valign=Gtk.Align.CENTER)
        if defaults.can_pair:
            pair_row = Adw.ActionRow(title="Left and right sides", activatable_widget=pair,
                                     subtitle=f"{os.path.basename(paths[0])} is the left side, "
                                              f"{os.path.basename(paths[1])} the right")
            pair_row.add_suffix(pair)
            set_accessible_label(pair, "Left and right sides")
            form.add(pair_row)
        rates = Adw.PreferencesGroup(title="Sample rates",
                                     description="An entry is made for each; the engine plays the one at its rate")
        rate_checks = {}
        for rate in sorted(set(IMPORT_RATE_CHOICES) | set(defaults.file_rates)):
            check = Gtk.CheckButton(active=rate in defaults.request.rates, valign=Gtk.Align.CENTER)
            own = " (the file's own)" if rate in defaults.file_rates else ""
            row = Adw.ActionRow(title=rate_text(rate) + own, activatable_widget=check)
            row.add_prefix(check)
            rates.add(row)
            rate_checks[rate] = check
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        box.append(form)
        box.append(rates)
        dialog.set_extra_child(box)
        dialog.add_response("cancel", "_Cancel")
        dialog.add_response("import", "_Import")
        dialog.set_response_appearance("import", Adw.ResponseAppearance.SUGGESTED)
        dialog.set_default_response("import")
        dialog.set_close_response("cancel")
        if defaults.problem:
            dialog.set_response_enabled("import", False)

        def answered(_dialog: Adw.MessageDialog, response: str) -> None:
            self.import_form = None
            # Gone from the accessible tree too, not only hidden.
            GLib.idle_add(_dialog.destroy)
            if response != "import":
                return
            request = ImportRequest(tuple(paths), speaker.get_text().strip(), int(effect.get_value()),
                                    name.get_text().strip() or defaults.request.name,
                                    tuple(r for r, c in rate_checks.items() if c.get_active()),
                                    pair.get_active() and defaults.can_pair)
            package, messages = self.model.import_responses(request)
            if package is None:
                self.show_error("The Impulse Response Was Not Imported", messages)
                return
            self.review_package(package)

        dialog.connect("response", answered)
        dialog.present()
        self.import_form = (speaker, name, effect, pair, rate_checks)
        return dialog

    def confirm_remove(self, package: InstalledPackage) -> Adw.MessageDialog:
        """Asks before removing one package's filters."""
        assert package.path is not None
        name = os.path.basename(package.path)
        count = len(package.entries)
        filters = "Its filter is" if count == 1 else f"Its {count} filters are"
        kept = ("The copy made when it was installed goes with them." if os.path.dirname(package.path) ==
                copies_directory() else "The package file stays where it is.")
        dialog = Adw.MessageDialog(transient_for=self, modal=True, heading=f"Remove {name}?",
                                   body=f"{filters} removed from the catalogue, for every user of this "
                                        f"computer. {kept}")
        dialog.add_response("cancel", "_Cancel")
        dialog.add_response("remove", "_Remove")
        dialog.set_response_appearance("remove", Adw.ResponseAppearance.DESTRUCTIVE)
        dialog.set_default_response("cancel")
        dialog.set_close_response("cancel")
        dialog.connect("response", lambda _d, r: r == "remove" and self._run(*self.model.uninstall_package(package)))
        dialog.present()
        return dialog

    def confirm_remove_all(self) -> Adw.MessageDialog:
        dialog = Adw.MessageDialog(transient_for=self, modal=True, heading="Remove All Installed Filters?",
                                   body="Every installed filter is removed from the catalogue, for every "
                                        "user of this computer. Package files in your own folders stay where they are.")
        dialog.add_response("cancel", "_Cancel")
        dialog.add_response("remove", "_Remove All")
        dialog.set_response_appearance("remove", Adw.ResponseAppearance.DESTRUCTIVE)
        dialog.set_default_response("cancel")
        dialog.set_close_response("cancel")
        dialog.connect("response", lambda _d, r: r == "remove" and self._run(*self.model.uninstall_all()))
        dialog.present()
        return dialog

    def _set_busy(self, busy: bool) -> None:
        self._busy = busy
        self.install_row.set_sensitive(not busy)
        self.import_row.set_sensitive(not busy)
        self.remove_row.set_sensitive(not busy and self.state is not None and bool(self.state.packages))
        for button, removable in self._remove_buttons:
            button.set_sensitive(removable and not busy)

    @property
    def busy(self) -> bool:
        return self._busy

    def _run(self, privileged: Optional[Privileged], messages: List[Message]) -> None:
        self.tell(messages)
        if privileged is None:
            self.refresh()
            return
        # pkexec waits for the user to authenticate: never on this thread.
        flags = Gio.SubprocessFlags.STDIN_PIPE | Gio.SubprocessFlags.STDOUT_SILENCE | Gio.SubprocessFlags.STDERR_PIPE
        try:
            process = Gio.Subprocess.new(list(privileged.argv), flags)
        except GLib.Error as error:
            self.tell([Message(f"Cannot {privileged.what}", f"{privileged.argv[0]}: {error.message}")])
            return
        self._set_busy(True)
        self.tell([Message(f"Authorisation needed to {privileged.what}")])

        def finished(proc: Gio.Subprocess, result: Gio.AsyncResult) -> None:
            try:
                _ok, _out, err = proc.communicate_utf8_finish(result)
            except GLib.Error as error:
                err = error.message
            self._set_busy(False)
            code = proc.get_exit_status() if proc.get_if_exited() else -1
            self.tell(self.model.privileged_done(code, err or ""))
            self.refresh()

        process.communicate_utf8_async(None, None, finished)


__all__ = ["SettingsWindow", "set_accessible_label"]
