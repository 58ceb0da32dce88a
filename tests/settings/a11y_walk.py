# SPDX-License-Identifier: MIT
"""Lists the controls of one process's windows as assistive technologies
see them (AT-SPI), as JSON: every control with its role, its name and the names of the
nearest named nodes around it.

Run as a process of its own: the application must go on answering AT-SPI
while this walks it."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Exit status when a node went away while it was walked (a toast that hid
# itself, say): the tree changed under the walk, which may simply be made again.
TREE_CHANGED = 75

# What a user operates; a list item is a row of a list.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "page tab",
                 "menu item", "text", "entry", "spin button", "slider", "switch", "list item", "link"}


def walk(node, inside_combo, found, path):
    role = node.get_role_name()
    name = node.get_name() or ""
    # A combo box shows its current value as a list of one item: that is
    # part of the combo box, which carries the name.
    if role in CONTROL_ROLES and not (inside_combo and role == "list item"):
        found.append({"role": role, "name": name, "within": path[-3:]})
    if name:
        path = path + [name]
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            walk(child, inside_combo or role == "combo box", found, path)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    found = []
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None and application.get_process_id() == pid:
            try:
                walk(application, False, found, [])
            except GLib.GError:
                sys.exit(TREE_CHANGED)
    json.dump(found, sys.stdout)


main()
