#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a device change takes to reach the engine, beside a plain
# `zcctl set`: on a private headless PipeWire with two null sinks, each
# with its own entry in the device table (built-in rooms 1 and 2),
# zurocontrol-sink runs and its output is moved from one to the other with
# pw-link (the new link first, then the old one goes), ROUNDS times; then
# the room is switched ROUNDS times with `zcctl set room`. Each time counts
# from the command (for a move, the removal of the old link) to the
# engine's status file saying it plays the new room, which the link's
# worker writes once it has handed the new filter to the audio thread (the
# crossfade starts at the next cycle); the file is polled every 0.5 ms.
# Prints median and p99 of both and their ratio.
#
# usage: bench/sink_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(realpath "$1")
rounds=${2:-40}
export LV2_PATH=$build/lv2
source "$(dirname "$0")/../tools/sink/tests/private_pipewire.sh"
zcctl=$build/tools/zcctl/zcctl

"$zcctl" set class 1 >/dev/null
"$zcctl" set room 1 >/dev/null
"$zcctl" device set headphones --room 1 >/dev/null
"$zcctl" device set speakers --room 2 >/dev/null
start_daemon
null_sink headphones Headphones
null_sink speakers Speakers
start "$work/sink.log" "$build/tools/sink/zurocontrol-sink" --zcctl "$zcctl"
show_ports effect_output.zurocontrol Output
link effect_output.zurocontrol output headphones playback

/usr/bin/python3 - "$work/run/zurocontrol" "$zcctl" "$rounds" <<'PY'
import glob, json, statistics, subprocess, sys, time
folder, zcctl, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def playing():
    for path in glob.glob(folder + "/engine-*.json"):
        try:
            with open(path) as f:
                return json.load(f)["playing"].get("handle")
        except (OSError, ValueError, KeyError):
            pass
    return None

def until(handle, since):
    deadline = since + 5
    while playing() != handle:
        if time.monotonic() > deadline:
            sys.exit("the engine never played room %d" % handle)
        time.sleep(0.0005)
    return (time.monotonic() - since) * 1000

def link(device, make=True):
    for side in ("FL", "FR"):
        subprocess.run(["pw-link"] + ([] if make else ["-d"]) +
                       ["effect_output.zurocontrol:output_" + side, "%s:playback_%s" % (device, side)], check=True)

until(1, time.monotonic())
device, setter = [], []
here = "headphones"
for i in range(rounds):
    there = "speakers" if here == "headphones" else "headphones"
    link(there)  # the output still reaches the old device, through the older link
    start = time.monotonic()
    link(here, make=False)  # now it reaches only the new one
    device.append(until(2 if there == "speakers" else 1, start))
    here = there
    time.sleep(0.05)
for i in range(rounds):
    room = 1 if playing() == 2 else 2
    start = time.monotonic()
    subprocess.run([zcctl, "set", "room", str(room)], check=True, stdout=subprocess.DEVNULL)
    setter.append(until(room, start))
    time.sleep(0.05)

def row(name, ms):
    ms = sorted(ms)
    p99 = ms[min(len(ms) - 1, int(round(0.99 * (len(ms) - 1))))]
    print("%-34s median %6.1f ms  p99 %6.1f ms  (%d)" % (name, statistics.median(ms), p99, len(ms)))
    return statistics.median(ms)
a = row("device change -> engine plays it", device)
b = row("zcctl set -> engine plays it", setter)
print("ratio device/set (median): %.2f" % (a / b))
PY
