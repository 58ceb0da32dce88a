# SPDX-License-Identifier: MIT
"""The filter's magnitude response, drawn with cairo in a Gtk.DrawingArea:
one curve per channel path, dB over a logarithmic frequency axis."""

from __future__ import annotations

import math
from typing import Any, Optional

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402

from .viewmodel import ResponseView  # noqa: E402

# Distinct in light and dark themes alike (GNOME's palette: blue, orange,
# green, red).
PATH_COLOURS = ((0.21, 0.52, 0.89), (0.90, 0.38, 0.0), (0.18, 0.76, 0.49), (0.88, 0.11, 0.14))
MARGIN_LEFT, MARGIN_BOTTOM, MARGIN_TOP, MARGIN_RIGHT = 44, 22, 8, 10


def _frequency_label(f: float) -> str:
    return f"{f / 1000:g}k" if f >= 1000 else f"{f:g}"


class ResponsePlot(Gtk.DrawingArea):
    def __init__(self) -> None:
        super().__init__(content_height=180, hexpand=True, accessible_role=Gtk.AccessibleRole.IMG)
        self.view: Optional[ResponseView] = None
        # Curves the last drawing drew: PyGObject drops a drawing it cannot
        # make (no cairo binding) without a word.
        self.drawn = 0
        self.set_draw_func(self._draw)
        self.update_property([Gtk.AccessibleProperty.LABEL], ["Magnitude response"])

    def show_view(self, view: ResponseView) -> None:
        self.view = view
        self.update_property([Gtk.AccessibleProperty.LABEL], [self.describe()])
        self.queue_draw()

    def describe(self) -> str:
        """The drawing in words, for a screen reader."""
        view = self.view
        if view is None or view.response is None:
            return f"Magnitude response: {view.note if view else 'none'}"
        parts = []
        for path in view.response.paths:
            parts.append(f"{path.name} from {min(path.magnitude_db):.0f} to {max(path.magnitude_db):.0f} dB")
        return "Magnitude response, 20 Hz to " + _frequency_label(view.response.frequencies[-1]) + "Hz: " + \
            "; ".join(parts)

    def _draw(self, _area: Gtk.DrawingArea, cr: Any, width: int, height: int) -> None:
        colour = self.get_style_context().get_color()
        fg = (colour.red, colour.green, colour.blue)
        view = self.view
        if view is None or view.response is None:
            cr.set_source_rgba(*fg, 0.6)
            cr.select_font_face("sans-serif")
            cr.set_font_size(12)
            text = view.note if view else ""
            extents = cr.text_extents(text)
            cr.move_to(max(0.0, (width - extents.width) / 2), height / 2)
            cr.show_text(text)
            self.drawn = 0
            return
        response = view.response
        f_low, f_high = float(response.frequencies[0]), float(response.frequencies[-1])
        peak = max(float(max(p.magnitude_db)) for p in response.paths)
        top = 6.0 * math.ceil((peak + 1.0) / 6.0)
        bottom = top - 36.0
        plot_w = max(1, width - MARGIN_LEFT - MARGIN_RIGHT)
        plot_h = max(1, height - MARGIN_TOP - MARGIN_BOTTOM)

        def x_of(f: float) -> float:
            return MARGIN_LEFT + plot_w * math.log(f / f_low) / math.log(f_high / f_low)

        def y_of(db: float) -> float:
            db = min(max(db, bottom), top)
            return MARGIN_TOP + plot_h * (top - db) / (top - bottom)

        cr.select_font_face("sans-serif")
        cr.set_font_size(10)
        cr.set_line_width(1.0)
        # The grid: decades and a line every 6 dB, labelled.
        for f in (20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000):
            if f_low <= f <= f_high:
                x = x_of(f)
                cr.set_source_rgba(*fg, 0.15)
                cr.move_to(x, MARGIN_TOP)
                cr.line_to(x, MARGIN_TOP + plot_h)
                cr.stroke()
                label = _frequency_label(f)
                cr.set_source_rgba(*fg, 0.7)
                cr.move_to(x - cr.text_extents(label).width / 2, height - 6)
                cr.show_text(label)
        db = bottom
        while db <= top:
            y = y_of(db)
            cr.set_source_rgba(*fg, 0.15)
            cr.move_to(MARGIN_LEFT, y)
            cr.line_to(MARGIN_LEFT + plot_w, y)
            cr.stroke()
            label = f"{db:+.0f} dB" if db else "0 dB"
            cr.set_source_rgba(*fg, 0.7)
            cr.move_to(MARGIN_LEFT - 4 - cr.text_extents(label).width, y + 3.5)
            cr.show_text(label)
            db += 12.0
        # The curves, later paths dashed so that equal paths both show.
        cr.set_line_width(2.0)
        for index, path in enumerate(response.paths):
            cr.set_source_rgb(*PATH_COLOURS[index % len(PATH_COLOURS)])
            cr.set_dash([] if index == 0 else [6.0, 3.0 * index])
            for i, (f, value) in enumerate(zip(response.frequencies, path.magnitude_db)):
                (cr.move_to if i == 0 else cr.line_to)(x_of(float(f)), y_of(float(value)))
            cr.stroke()
        cr.set_dash([])
        self.drawn = len(response.paths)
        if len(response.paths) > 1:  # a legend, top right
            cr.set_font_size(10)
            y = MARGIN_TOP + 12
            for index, path in enumerate(response.paths):
                label_w = cr.text_extents(path.name).width
                x = MARGIN_LEFT + plot_w - label_w - 30
                cr.set_source_rgb(*PATH_COLOURS[index % len(PATH_COLOURS)])
                cr.set_dash([] if index == 0 else [6.0, 3.0 * index])
                cr.move_to(x, y - 3.5)
                cr.line_to(x + 22, y - 3.5)
                cr.stroke()
                cr.set_dash([])
                cr.set_source_rgba(*fg, 0.85)
                cr.move_to(x + 26, y)
                cr.show_text(path.name)
                y += 13


__all__ = ["ResponsePlot"]
