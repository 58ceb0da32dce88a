# SPDX-License-Identifier: MIT
"""The filter's magnitude response, drawn with cairo in a Gtk.DrawingArea:
one curve per channel path, dB over a logarithmic frequency axis."""

from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Tuple

import gi
import numpy as np

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402

from .viewmodel import ResponseView  # noqa: E402

# Distinct in light and dark themes alike (GNOME's palette: blue, orange,
# green, red).
PATH_COLOURS = ((0.21, 0.52, 0.89), (0.90, 0.38, 0.0), (0.18, 0.76, 0.49), (0.88, 0.11, 0.14))
MARGIN_LEFT, MARGIN_BOTTOM, MARGIN_TOP, MARGIN_RIGHT = 44, 22, 8, 10


def _frequency_label(f: float) -> str:
    return f"{f / 1000:g}k" if f >= 1000 else f"{f:g}"


Box = Tuple[float, float, float, float]  # left, top, right, bottom


def place_legend(curves: Sequence[Tuple[Sequence[float], Sequence[float]]], area: Box, width: float,
                 height: float, gap: float = 3.0) -> Tuple[Box, int]:
    """Where a legend of ``width`` by ``height`` covers the fewest pixels of
    the curves (each as x and y in pixels, x rising) inside ``area``, and
    how many it covers there. Tried from the top down, the right side
    first, then the left, then the middle: the first place that covers
    none wins."""
    left, top, right, bottom = area
    columns, rows = int(math.ceil(right)) + 1, int(math.ceil(bottom)) + 1
    taken = np.zeros((rows, columns), dtype=bool)
    row = np.arange(rows)[:, None]
    for xs, ys in curves:
        xs, ys = np.asarray(xs, dtype=float), np.asarray(ys, dtype=float)
        at = np.arange(max(0, int(math.floor(xs[0]))), min(columns, int(math.ceil(xs[-1])) + 1))
        if at.size == 0:
            continue
        # Every pixel row a segment passes through in each column, and the
        # line's own width either side.
        a, b = np.interp(at, xs, ys), np.interp(at + 1, xs, ys)
        low, high = np.floor(np.minimum(a, b)) - 1, np.ceil(np.maximum(a, b)) + 1
        taken[:, at] |= (row >= low) & (row <= high)
    table = np.zeros((rows + 1, columns + 1), dtype=np.int64)
    table[1:, 1:] = taken.cumsum(0).cumsum(1)

    def covered(box: Box) -> int:
        x0, y0 = max(0, int(math.floor(box[0] - gap))), max(0, int(math.floor(box[1] - gap)))
        x1, y1 = min(columns, int(math.ceil(box[2] + gap))), min(rows, int(math.ceil(box[3] + gap)))
        return int(table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0])

    candidates: List[Box] = []
    for x in (right - gap - width, left + gap, (left + right - width) / 2):
        y = top + gap
        while y + height <= bottom - gap:
            candidates.append((x, y, x + width, y + height))
            y += 2.0
    if not candidates:
        candidates.append((right - gap - width, top + gap, right - gap, top + gap + height))
    best, least = candidates[0], covered(candidates[0])
    for box in candidates[1:]:
        if least == 0:
            break
        count = covered(box)
        if count < least:
            best, least = box, count
    return best, least


class ResponsePlot(Gtk.DrawingArea):
    def __init__(self) -> None:
        super().__init__(content_height=180, hexpand=True, accessible_role=Gtk.AccessibleRole.IMG)
        self.view: Optional[ResponseView] = None
        # Curves the last drawing drew: PyGObject drops a drawing it cannot
        # make (no cairo binding) without a word.
        self.drawn = 0
        # Where the last drawing put the legend, and how many of the
        # curves' pixels it covers there.
        self.legend: Optional[Tuple[Box, int]] = None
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
            self.legend = None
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
        curves = []
        for index, path in enumerate(response.paths):
            xs = [x_of(float(f)) for f in response.frequencies]
            ys = [y_of(float(value)) for value in path.magnitude_db]
            curves.append((xs, ys))
            cr.set_source_rgb(*PATH_COLOURS[index % len(PATH_COLOURS)])
            cr.set_dash([] if index == 0 else [6.0, 3.0 * index])
            for i, (x, y) in enumerate(zip(xs, ys)):
                (cr.move_to if i == 0 else cr.line_to)(x, y)
            cr.stroke()
        cr.set_dash([])
        self.drawn = len(response.paths)
        self.legend = None
        if len(response.paths) > 1:
            # A key of a line and a name per path, where it hides no curve
            # (the top right unless a curve passes there).
            cr.set_font_size(10)
            row, sample = 13.0, 22.0
            legend_w = sample + 4 + max(cr.text_extents(p.name).x_advance for p in response.paths)
            legend_h = row * len(response.paths)
            area = (MARGIN_LEFT, MARGIN_TOP, MARGIN_LEFT + plot_w, MARGIN_TOP + plot_h)
            self.legend = place_legend(curves, area, legend_w, legend_h)
            x, y = self.legend[0][0], self.legend[0][1] + row - 3.0  # the first name's baseline
            for index, path in enumerate(response.paths):
                cr.set_source_rgb(*PATH_COLOURS[index % len(PATH_COLOURS)])
                cr.set_dash([] if index == 0 else [6.0, 3.0 * index])
                cr.move_to(x, y - 3.5)
                cr.line_to(x + sample, y - 3.5)
                cr.stroke()
                cr.set_dash([])
                cr.set_source_rgba(*fg, 0.85)
                cr.move_to(x + sample + 4, y)
                cr.show_text(path.name)
                y += row


__all__ = ["ResponsePlot"]
