#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The settings window's Output section against a real sink: a private
# headless PipeWire with two null sinks for two devices ("Headphones",
# "Speakers"), the sample package's crossfeed selected, zcctl sink on
# running zurocontrol-sink through a stand-in for systemctl, silence played
# into the sink and its output linked to the headphones as a session
# manager would. Then the window, under a D-Bus session and X server of its
# own, is driven by test_output_sink.py.
#
# usage: output_sink_test.sh SINK ZCCTL ZC_WAV LV2_DIR PACKAGES_DIR PYTHON SCREENSHOTS_DIR
set -euo pipefail
sink_program=$1 zcctl=$2 zc_wav=$3 lv2_dir=$(realpath "$4") packages=$(realpath "$5") python=$6 screenshots=$7
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/sink/tests/private_pipewire.sh"
# zcctl tells an installed sink by its program on PATH.
PATH=$(dirname "$(realpath "$sink_program")"):$PATH
export HOME=$work/home ZC_ZCCTL=$zcctl
mkdir "$HOME"

"$zcctl" install "$packages/headphones.zcf" >/dev/null
for setting in "rate 48000" "speaker HD 600" "effect 1" "class 2"; do
  "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
done

start_daemon
null_sink headphones Headphones
null_sink speakers Speakers
systemctl_standin
"$zcctl" sink on --timeout 20 >"$work/on.out" || fail "sink on failed: $(cat "$work/on.out")"
show_ports effect_input.zurocontrol Input
show_ports effect_output.zurocontrol Output
link effect_output.zurocontrol output headphones playback
"$zc_wav" impulse "$work/silence.wav" --rate "$rate" --at $((rate * 120 - 1)) --frames $((rate * 120))
start "$work/player.log" pw-cat --playback -P '{ node.name = zc_test_player }' "$work/silence.wav"
show_ports zc_test_player Output
link zc_test_player output effect_input.zurocontrol playback

# A D-Bus session and X server of the window's own; the runtime folder stays
# the daemon's (private already), where zcctl finds the sink's files.
start "$work/window.log" dbus-run-session -- xvfb-run -a "$python" -m pytest -q -p no:cacheprovider \
  -o faulthandler_timeout=100 "$here/test_output_sink.py" --screenshots "$screenshots"
window=$started
rc=0
reap "$window" || rc=$?
cat "$work/window.log"
[ $rc -eq 0 ] || fail "the window's test failed (exit $rc)"
grep -q "^zurocontrol-sink: " "$work/sink.log" && fail "the sink complained: $(cat "$work/sink.log")"
echo "ok: the Output section shows the sink, and switches it off"
