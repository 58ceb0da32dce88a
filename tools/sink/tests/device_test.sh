#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The selection follows the output device. On a private headless PipeWire
# two null sinks stand for two devices, "Headphones" and "Speakers", each
# with its own entry in the device table (the sample package's neutral and
# crossfeed responses). zurocontrol-sink runs; an impulse train is played
# into the ZuroControl sink while its output is recorded. Halfway through,
# the sink's output is moved from the headphones to the speakers with
# pw-link, as a session manager would (the new link first, then the old one
# goes). The recording must hold the neutral response after each impulse,
# then the crossfeed one, with nothing lost, and the new response must
# sound within 200 ms of the move (two periods of the train) give or take
# one period for where the move fell. zcctl sink status and zcctl engines
# report the device, rate, quantum and what plays; stopping the sink
# removes its node, its status file and its engine file.
#
# usage: device_test.sh SINK ZCCTL ZC_WAV LV2_DIR PACKAGES_DIR
set -euo pipefail
sink_program=$1 zcctl=$2 zc_wav=$3 lv2_dir=$(realpath "$4") packages=$(realpath "$5")
source "$(dirname "$0")/private_pipewire.sh"
every=4800 count=40
export LV2_PATH=$lv2_dir

"$zcctl" install "$packages/headphones.zcf" >/dev/null
for setting in "speaker HD 600" "effect 0" "class 2"; do
  "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
done
"$zcctl" device set headphones --description Headphones >/dev/null
"$zcctl" device set speakers --description Speakers --effect 1 >/dev/null
neutral=$packages/data/hd600-neutral.wav crossfeed=$packages/data/hd600-crossfeed.wav

start_daemon
null_sink headphones Headphones
null_sink speakers Speakers
start "$work/sink.log" "$sink_program" --zcctl "$zcctl"
sink_pid=$started
show_ports effect_input.zurocontrol Input
show_ports effect_output.zurocontrol Output
link effect_output.zurocontrol output headphones playback

"$zc_wav" impulse "$work/train.wav" --rate "$rate" --at "$rate" --every $every --frames $((rate + count * every))
start "$work/recorder.log" pw-record --format f32 --rate "$rate" --channels 2 -P '{ node.name = zc_test_recorder }' \
  "$work/recording.wav"
recorder=$started
show_ports zc_test_recorder Input
link effect_output.zurocontrol output zc_test_recorder input
start "$work/player.log" pw-cat --playback -P '{ node.name = zc_test_player }' "$work/train.wav"
player=$started
show_ports zc_test_player Output
link zc_test_player output effect_input.zurocontrol playback
started_at=$(date +%s.%N)

# Halfway through the impulses, the output moves to the speakers.
sleep "$(awk -v r="$rate" -v n=$((rate + count * every / 2)) 'BEGIN { print n / r }')"
for side in FL FR; do pw-link "effect_output.zurocontrol:output_$side" "speakers:playback_$side"; done
moved_at=$(date +%s.%N)
unlink_pair effect_output.zurocontrol output headphones playback

# Once the engine says it plays the speakers' filter.
for ((i = 0; i < 40; i++)); do
  "$zcctl" sink status --json >"$work/status.json" || fail "sink status failed"
  grep -q '"playing": "installed filter (48000 Hz, true stereo' "$work/status.json" && break
  sleep 0.05
done
"$zcctl" engines --json >"$work/engines.json" || fail "engines failed"
reap "$player" || fail "pw-cat failed"
sleep 0.5  # the last response, through the plugin and the recorder's buffers
kill -INT "$recorder"
reap "$recorder" || true  # it ends with the signal's status, its file written

"$zc_wav" train "$work/recording.wav" --every $every --count $count "$neutral" "$crossfeed" --tolerance 1e-5 \
  >"$work/train.out" || { cat "$work/train.out" >&2; fail "the recording is not neutral, then crossfeed, after every impulse"; }
cat "$work/train.out"
# The period in which the move fell, by the wall clock, and the first one
# that is no longer the neutral response.
sequence=$(sed -n 's/.*periods: //p' "$work/train.out")
first=$(awk -v s="$sequence" 'BEGIN { print index(s, substr(s, match(s, /[^A]/), 1)) - 1 }')
moved=$(awk -v a="$started_at" -v b="$moved_at" -v r="$rate" -v e=$every 'BEGIN { printf "%d", ((b - a) * r - r) / e }')
echo "moved during period $moved; the new response from period $first ($(( (first - moved) * every * 1000 / rate )) ms later)"
[ $((first - moved)) -le 3 ] || fail "the device's response came $((first - moved)) periods after the move, not within 200 ms"

/usr/bin/python3 - "$work/status.json" "$work/engines.json" "$sink_pid" "$rate" "$quantum" <<'PY' || fail "status or engines is wrong"
import json, sys
status, engines = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
pid, rate, quantum = (int(a) for a in sys.argv[3:6])
def check(what, got, want):
    if got != want:
        print("%s: %r, not %r" % (what, got, want)); sys.exit(1)
check("running", status["running"], True)
check("pid", status["pid"], pid)
check("carries", (status["carries_sound"], [s["name"] for s in status["streams"]]), (True, ["zc_test_player"]))
check("output", status["output"], {"name": "speakers", "description": "Speakers"})
check("devices", sorted(d["name"] for d in status["devices"]), ["headphones", "speakers"])
check("rate", status["rate"], rate)
check("quantum", status["quantum"], quantum)
check("playing", status["playing"], "installed filter (48000 Hz, true stereo, 2048 frames)")
ours = [e for e in engines["engines"] if e["pid"] == pid]
check("engines of the sink", len(ours), 1)
e = ours[0]
check("engine rate", (e["rate"], e["cycle"]), (rate, quantum))
check("engine plays", (e["playing"]["kind"], e["playing"]["speaker"], e["playing"]["effect"]), ("installed", "HD 600", 1))
check("engine refusal", e["refusal"], None)
check("engine non-finite", e["nonfinite_blocks"], 0)
PY
engine_files=$(ls "$work/run/zurocontrol" | grep -c "^engine-$sink_pid-" || true)
[ "$engine_files" -ge 1 ] || fail "the sink's engine has no file"

stop "$sink_pid" || fail "the sink did not stop cleanly"
node_gone effect_input.zurocontrol || fail "the sink's node is still there"
[ ! -e "$work/run/zurocontrol/sink.json" ] || fail "the sink left its status file"
ls "$work/run/zurocontrol" | grep -q "^engine-$sink_pid-" && fail "the sink left its engine file"
echo "ok: the selection followed the device"
