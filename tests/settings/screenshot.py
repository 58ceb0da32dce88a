# SPDX-License-Identifier: MIT
"""Renders a shown window into a PNG file, as GTK itself draws it.

PyGObject 3.42 cannot pass GskRenderNode (a fundamental type without
introspection support), so the few calls from widget to texture go through
ctypes on the same libgtk-4 the window runs on.
"""

import ctypes

from gi.repository import Gtk

_gtk = ctypes.CDLL("libgtk-4.so.1")
_capsule = ctypes.pythonapi.PyCapsule_GetPointer
_capsule.restype = ctypes.c_void_p
_capsule.argtypes = [ctypes.py_object, ctypes.c_char_p]

for name, restype, argtypes in (
        ("gtk_widget_paintable_new", ctypes.c_void_p, [ctypes.c_void_p]),
        ("gtk_snapshot_new", ctypes.c_void_p, []),
        ("gdk_paintable_snapshot", None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_double, ctypes.c_double]),
        ("gtk_snapshot_free_to_node", ctypes.c_void_p, [ctypes.c_void_p]),
        ("gtk_native_get_renderer", ctypes.c_void_p, [ctypes.c_void_p]),
        ("gsk_renderer_render_texture", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
        ("gdk_texture_save_to_png", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
        ("gsk_render_node_unref", None, [ctypes.c_void_p]),
        ("g_object_unref", None, [ctypes.c_void_p])):
    function = getattr(_gtk, name)
    function.restype = restype
    function.argtypes = argtypes


def save_png(window: Gtk.Window, path: str) -> None:
    width, height = window.get_width(), window.get_height()
    assert width > 0 and height > 0, "the window is not shown"
    widget = _capsule(window.__gpointer__, None)
    paintable = _gtk.gtk_widget_paintable_new(widget)
    snapshot = _gtk.gtk_snapshot_new()
    _gtk.gdk_paintable_snapshot(paintable, snapshot, width, height)
    node = _gtk.gtk_snapshot_free_to_node(snapshot)
    _gtk.g_object_unref(paintable)
    assert node, "the window drew nothing"
    try:
        texture = _gtk.gsk_renderer_render_texture(_gtk.gtk_native_get_renderer(widget), node, None)
        try:
            assert _gtk.gdk_texture_save_to_png(texture, path.encode()), f"cannot write {path}"
        finally:
            _gtk.g_object_unref(texture)
    finally:
        _gtk.gsk_render_node_unref(node)
