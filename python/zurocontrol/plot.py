# SPDX-License-Identifier: MIT
"""Draws a filter's response: ``python3 -m zurocontrol.plot``, run by ``zcctl plot``.

    python3 -m zurocontrol.plot (--package PACKAGE [--key KEY] | --current [--scan DIR])
                                [--output FILE.png|FILE.svg] [--json]

A package's entry is read from the package as the delivery reads it; the
current filter is the one the library delivers now (through ``zcctl
request``). The picture has the magnitude of every channel path in dB over
a logarithmic frequency axis (20 Hz to Nyquist), their group delay, and the
impulse response itself; ``--json`` prints the sampled magnitude. The
numbers come from :mod:`zurocontrol.response`. Drawing needs matplotlib
(Debian's python3-matplotlib).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .catalogue import ZcctlError, check_package, read_package_member, zcctl_path

try:
    from .response import FLOOR_DB, MAX_BYTES, FrequencyResponse, Response, WaveError, decode_wave, frequency_response
except ImportError as missing:
    if __name__ != "__main__":
        raise
    print(f"zcctl: plot: {missing.name or missing} is needed to draw: install python3-numpy and "
          "python3-matplotlib", file=sys.stderr)
    sys.exit(1)


class PlotError(RuntimeError):
    """What stops a plot, in a sentence."""


def package_filter(package: str, key: Optional[str] = None) -> Tuple[bytes, str]:
    """The data of a package's entry (its first one with data when ``key`` is
    None) and a title naming it."""
    check = check_package(package)
    with_data = [e for e in check.entries if e.data_member is not None and e.data_status == 0]
    if key is not None:
        entry = next((e for e in check.entries if e.key.lower() == key.lower()), None)
        if entry is None:
            keys = ", ".join(e.key for e in check.entries) or "none"
            raise PlotError(f"{package} has no entry {key} (its entries: {keys})")
        if entry not in with_data:
            raise PlotError(f"the entry {entry.key} of {package} has no data member that can be read")
    elif with_data:
        entry = with_data[0]
    else:
        raise PlotError(f"{package} has no entry whose data member can be read")
    assert entry.data_member is not None
    try:
        return read_package_member(package, entry.data_member, MAX_BYTES), _title(dict(entry.values), entry.key)
    except ValueError as error:
        raise PlotError(str(error)) from error


def _title(values: Dict[str, Any], key: str) -> str:
    speaker, model, effect = values.get("SpeakerModel"), values.get("Model"), values.get("EffectID")
    parts = [str(p) for p in (speaker, model) if isinstance(p, str) and p]
    if isinstance(effect, int):
        parts.append(f"effect {effect}")
    return ", ".join(parts) if parts else key


def current_filter(scan: Optional[str] = None) -> Tuple[bytes, str]:
    """The bytes the library delivers now for the selection, and a title."""
    with tempfile.TemporaryDirectory(prefix="zurocontrol-plot-") as directory:
        output = os.path.join(directory, "filter")
        command = [zcctl_path(), "request", "--json", "--output", output]
        if scan:
            command += ["--scan", scan]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise PlotError(f"cannot run zcctl request: {error}") from error
        try:
            delivered = json.loads(done.stdout) if done.stdout.strip() else {}
        except ValueError:
            delivered = {}
        if delivered.get("source") == "builtin":
            handle = delivered.get("handle")
            what = "pass-through" if handle == 0 else "a room the engine makes itself"
            raise PlotError(f"the current filter is built-in filter {handle} ({what}); only installed filters "
                            "carry a response to draw")
        if done.returncode != 0 or not os.path.exists(output):
            message = done.stderr.decode("utf-8", "replace").strip() or f"zcctl exited with {done.returncode}"
            raise PlotError(f"no current filter to draw: {message}")
        with open(output, "rb") as file:
            data = file.read()
    title = f"current filter {delivered.get('key', '')}".strip()
    return data, title


def magnitude_document(response: Response, computed: FrequencyResponse) -> Dict[str, Any]:
    """What ``--json`` prints."""
    return {
        "rate": response.rate,
        "channels": response.channels,
        "routing": response.routing,
        "frames": response.frames,
        "floor_db": FLOOR_DB,
        "frequencies_hz": [round(float(f), 6) for f in computed.frequencies],
        "paths": [{"name": p.name, "magnitude_db": [round(float(v), 6) for v in p.magnitude_db]}
                  for p in computed.paths],
    }


def draw(response: Response, computed: FrequencyResponse, title: str, output: str) -> None:
    """Writes the picture; its format follows the file name's suffix."""
    suffix = os.path.splitext(output)[1].lower()
    if suffix not in (".png", ".svg"):
        raise PlotError(f"{output}: the picture is written as .png or .svg")
    import matplotlib  # type: ignore[import]  # Debian 12's ships no type hints
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import]
    import numpy as np

    figure, (magnitude, delay, impulse) = plt.subplots(3, 1, figsize=(9, 10), constrained_layout=True)
    figure.suptitle(f"{title}\n{response.rate} Hz, {response.routing}, {response.frames} frames")
    # Paths that are equal (a symmetric true stereo filter) stay visible.
    styles = ["-", "--", "-.", ":"]
    for path, style in zip(computed.paths, styles):
        magnitude.semilogx(computed.frequencies, path.magnitude_db, style, label=path.name)
        delay.semilogx(computed.frequencies, path.group_delay * 1000.0, style, label=path.name)
    peak = max(float(np.max(p.magnitude_db)) for p in computed.paths)
    magnitude.set_ylim(max(min(float(np.min(p.magnitude_db)) for p in computed.paths), peak - 60.0) - 3.0, peak + 3.0)
    magnitude.set(title="Magnitude", xlabel="Frequency (Hz)", ylabel="dB")
    delay.set(title="Group delay", xlabel="Frequency (Hz)", ylabel="ms")
    time = np.arange(response.frames) * 1000.0 / response.rate
    for (name, samples), style in zip(response.paths(), styles):
        impulse.plot(time, samples, style, label=name, linewidth=0.8)
    # Up to where all but a millionth of the energy has arrived: a long
    # silent tail would squeeze the response into its first pixels.
    energy = np.cumsum(np.sum(response.samples ** 2, axis=0))
    last = int(np.searchsorted(energy, energy[-1] * (1 - 1e-6))) if energy[-1] > 0 else response.frames - 1
    impulse.set_xlim(-0.02 * time[min(last, response.frames - 1)] - 1e-3,
                     max(time[min(last + 1, response.frames - 1)] * 1.05, 1.0))
    impulse.set(title="Impulse response", xlabel="Time (ms)", ylabel="Amplitude")
    for axes in (magnitude, delay):
        axes.set_xlim(computed.frequencies[0], computed.frequencies[-1])
        axes.grid(True, which="both", alpha=0.3)
    impulse.grid(True, alpha=0.3)
    if len(computed.paths) > 1:
        magnitude.legend(loc="best")
    try:
        figure.savefig(output)
    except OSError as error:
        raise PlotError(f"cannot write {output}: {error.strerror or error}") from error
    finally:
        plt.close(figure)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="zcctl plot", description="Draw a filter's response.")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--package", help="a package file")
    which.add_argument("--current", action="store_true", help="the filter the selection designates now")
    parser.add_argument("--key", help="the filter key of the package's entry to draw")
    parser.add_argument("--scan", help="start the library in DIR (with --current)")
    parser.add_argument("--output", help="the picture to write, FILE.png or FILE.svg")
    parser.add_argument("--json", action="store_true", help="print the sampled magnitude response")
    args = parser.parse_args(argv)
    if not args.output and not args.json:
        parser.error("give --output FILE or --json")
    try:
        if args.output and os.path.splitext(args.output)[1].lower() not in (".png", ".svg"):
            raise PlotError(f"{args.output}: the picture is written as .png or .svg")
        data, title = current_filter(args.scan) if args.current else package_filter(args.package, args.key)
        try:
            response = decode_wave(data)
        except WaveError as error:
            raise PlotError(f"{title}: not a response the engine plays: {error}") from error
        computed = frequency_response(response)
        if args.output:
            draw(response, computed, title, args.output)
        if args.json:
            json.dump(magnitude_document(response, computed), sys.stdout)
            sys.stdout.write("\n")
    except (PlotError, ZcctlError) as error:
        print(f"zcctl: plot: {error}", file=sys.stderr)
        return 1
    except ImportError as error:
        print(f"zcctl: plot: {error.name or error} is needed to draw: install python3-matplotlib",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
