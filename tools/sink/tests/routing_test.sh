#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zurocontrol-sink and zcctl sink on a private headless PipeWire, with a
# stand-in for systemctl that runs the sink directly:
#   - with no PipeWire, and with the convolver missing, the sink fails with
#     one line and leaves nothing behind; the example drop-in (nofail) lets
#     the daemon start without the convolver;
#   - zcctl sink on moves the application streams to the sink and leaves
#     alone a stream that chose its own target, one the user moved, and
#     filters; zcctl sink status says so; zcctl sink off gives the
#     "default" metadata back exactly as it was and removes the sink and
#     its status file;
#   - other clients' nodes named as the sink's, one there before the sink
#     and one coming after, are never taken for it: the streams are sent to
#     the sink's own node, by its serial, and the status names that node,
#     also once the others are gone;
#   - with the sink's output going through a filter (a loopback standing for
#     an equaliser) to the speakers, the speakers are the device: the status
#     says so and their selection is applied.
#
# usage: routing_test.sh SINK ZCCTL ZC_WAV LV2_DIR DROP_IN.conf
set -euo pipefail
sink_program=$1 zcctl=$2 zc_wav=$3 lv2_dir=$4 drop_in=$5
lv2_dir=$(realpath "$lv2_dir")
source "$(dirname "$0")/private_pipewire.sh"

# ---- no PipeWire ----------------------------------------------------------
rc=0
LV2_PATH=$lv2_dir "$sink_program" --zcctl "$zcctl" >"$work/alone.out" 2>"$work/alone.err" || rc=$?
[ $rc -eq 69 ] || fail "with no PipeWire the sink ended with $rc, not 69"
[ "$(wc -l <"$work/alone.err")" -eq 1 ] && grep -q "cannot connect to PipeWire" "$work/alone.err" ||
  fail "with no PipeWire the sink did not say so in one line: $(cat "$work/alone.err")"
[ ! -e "$work/run/zurocontrol/sink.json" ] || fail "a sink with no PipeWire left a status file"

# ---- the daemon reads the drop-in, the convolver is not installed ---------
mkdir "$work/no-plugins"
cp "$drop_in" "$work/config/daemon.conf.d/"
LV2_PATH=$work/no-plugins start_daemon
pw-cli info 0 >/dev/null || fail "the daemon with the drop-in and no convolver does not serve clients"
rc=0
LV2_PATH=$work/no-plugins "$sink_program" --zcctl "$zcctl" >"$work/missing.out" 2>"$work/missing.err" || rc=$?
[ $rc -eq 78 ] || fail "with no convolver the sink ended with $rc, not 78"
[ "$(grep -c "^zurocontrol-sink:" "$work/missing.err")" -eq 1 ] &&
  grep -q "zurocontrol-lv2" "$work/missing.err" || fail "with no convolver the sink did not say so: $(cat "$work/missing.err")"
[ ! -e "$work/run/zurocontrol/sink.json" ] || fail "a sink with no convolver left a status file"
nodes | grep -q zurocontrol && fail "a sink with no convolver left a node"
kill -0 "$daemon" || fail "the daemon died"

# ---- streams, before the sink comes ---------------------------------------
null_sink headphones Headphones
# Any client names its nodes: a device named with a quote and a backslash
# must not upset the sink or its status.
pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "odd\"q\\b"
  node.description = "Café" media.class = Audio/Sink object.linger = true }' >/dev/null ||
  fail "cannot make the oddly named null sink"

"$zc_wav" impulse "$work/silence.wav" --rate "$rate" --at $((rate * 60 - 1)) --frames $((rate * 60))
play() { # node.name [pw-cat options]
  local name=$1
  shift
  start "$work/$name.log" pw-cat --playback -P "{ node.name = $name }" "$@" "$work/silence.wav"
  node_id "$name" >/dev/null
  eval "player_$name=\$started"
}
play app_plain
play app_chosen --target headphones
play app_moved
start "$work/loopback.log" pw-loopback -n zc_test_loopback --capture-props='{ node.name = loop_in media.class = Audio/Sink }' \
  --playback-props='{ node.name = loop_out }'
node_id loop_out >/dev/null
app_moved=$(node_id app_moved)
# The user moved app_moved to the headphones, as a mixer would.
pw-metadata -n default "$app_moved" target.object headphones Spa:String >/dev/null

targets() { # the "default" metadata's target keys, one sorted line each
  pw-metadata -n default 2>/dev/null | grep -E "key:'target\.(object|node)'" | sed 's/^update: //' | sort || true
}
targets >"$work/before"

# Another client's node of the sink's name, there before the sink.
pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = effect_input.zurocontrol
  node.description = Impostor media.class = Audio/Sink object.linger = true audio.position = [ FL FR ] }' >/dev/null ||
  fail "cannot make the first impostor"
impostor_before=$(node_id effect_input.zurocontrol)

# ---- zcctl sink on, through a stand-in for systemctl ------------------------
systemctl_standin

# Without the convolver, sink on fails at once, says where to look, and
# leaves the unit disabled and the metadata as it was.
rc=0
STANDIN_LV2_PATH=$work/no-plugins "$zcctl" sink on --timeout 20 >"$work/on-missing.out" 2>"$work/on-missing.err" || rc=$?
[ $rc -eq 1 ] && grep -q "the unit stopped.*journalctl --user -u zurocontrol-sink.service" "$work/on-missing.err" ||
  fail "sink on without the convolver: exit $rc, $(cat "$work/on-missing.err")"
[ "$("$work/systemctl" --user is-enabled zurocontrol-sink.service)" = disabled ] ||
  fail "a sink on that failed left the unit enabled"
[ "$(targets)" = "$(cat "$work/before")" ] || fail "a sink on that failed changed the metadata"
: >"$work/sink.log"

"$zcctl" sink status --json >"$work/status-off.json" || fail "sink status failed while off"
"$zcctl" sink on >"$work/on.out" || fail "sink on failed: $(cat "$work/on.out")"
read -r sink_id sink_serial <<<"$(own_node effect_input.zurocontrol "$(cat "$work/unit.pid")")"
[ -n "$sink_serial" ] && [ "$sink_id" != "$impostor_before" ] || fail "the sink's own node is not found"
app_plain=$(node_id app_plain)
for ((i = 0; i < 50; i++)); do
  targets | grep -q "id:$app_plain key:'target.object'" && break
  sleep 0.1
done
targets >"$work/on"
expected=$(printf '%s\n' "id:$app_plain key:'target.object' value:'$sink_serial' type:'Spa:Id'" \
  "$(cat "$work/before")" | grep . | sort)
[ "$(cat "$work/on")" = "$expected" ] ||
  fail "with the sink on, the targets are
$(cat "$work/on")
and not
$expected"

# A second sink of the same user says so in one line and leaves.
rc=0
LV2_PATH=$lv2_dir "$sink_program" --zcctl "$zcctl" >"$work/second.out" 2>"$work/second.err" || rc=$?
[ $rc -eq 1 ] && [ "$(cat "$work/second.err")" = "zurocontrol-sink: another zurocontrol-sink runs for this user already" ] ||
  fail "a second sink: exit $rc, $(cat "$work/second.err")"
[ -e "$work/run/zurocontrol/sink.json" ] || fail "a second sink removed the first one's status"

# Another client's node of the sink's name, coming after it.
start "$work/impostor.log" pw-loopback -n zc_test_impostor \
  --capture-props='{ node.name = effect_input.zurocontrol media.class = Audio/Sink }' \
  --playback-props='{ node.name = impostor_out }'
impostor_after=$started
node_id impostor_out >/dev/null
# A stream that comes later is moved too, to the sink's own node.
play app_later
app_later=$(node_id app_later)
for ((i = 0; i < 50; i++)); do
  targets | grep -q "id:$app_later key:'target.object'" && break
  sleep 0.1
done
targets | grep -qx "id:$app_later key:'target.object' value:'$sink_serial' type:'Spa:Id'" ||
  fail "a stream that came later was not moved to the sink: $(targets | grep "id:$app_later ")"
sink_status_id() {
  "$zcctl" sink status --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["sink"]["id"])'
}
[ "$(sink_status_id)" = "$sink_id" ] || fail "with impostors about, the status names node $(sink_status_id)"
# The impostors go; the sink stays the sink.
pw-cli destroy "$impostor_before" >/dev/null || fail "cannot remove the first impostor"
stop "$impostor_after" || true
node_gone impostor_out || fail "the second impostor is still there"
[ "$(nodes | awk -F'\t' '$2 == "effect_input.zurocontrol"' | wc -l)" -eq 1 ] || fail "an impostor is still there"
[ "$(sink_status_id)" = "$sink_id" ] || fail "with the impostors gone, the status names node $(sink_status_id)"

# Without a session manager nothing links; the test links app_plain as one would.
show_ports app_plain Output
show_ports effect_input.zurocontrol Input
link app_plain output effect_input.zurocontrol playback
show_ports effect_output.zurocontrol Output
link effect_output.zurocontrol output headphones playback
for ((i = 0; i < 50; i++)); do
  "$zcctl" sink status --json >"$work/status-on.json"
  /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(not (d["carries_sound"] and d["output"]))' \
    "$work/status-on.json" && break
  sleep 0.1
done
/usr/bin/python3 - "$work/status-off.json" "$work/status-on.json" "$sink_id" <<'PY' || fail "sink status is wrong"
import json, sys
off, on = (json.load(open(p)) for p in sys.argv[1:3])
sink_id = int(sys.argv[3])
def check(what, got, want):
    if got != want:
        print("%s: %r, not %r" % (what, got, want)); sys.exit(1)
check("off: running", off["running"], False)
check("off: unit", off["unit"]["active"], "inactive")
check("off: sink", off["sink"]["exists"], False)
check("on: running", on["running"], True)
check("on: unit", on["unit"], {"name": "zurocontrol-sink.service", "active": "active", "enabled": "enabled"})
check("on: sink", (on["sink"]["exists"], on["sink"]["id"]), (True, sink_id))
check("on: carries", on["carries_sound"], True)
check("on: streams", [s["name"] for s in on["streams"]], ["app_plain"])
check("on: output", on["output"], {"name": "headphones", "description": "Headphones"})
check("on: devices", sorted((d["name"], d["description"]) for d in on["devices"]),
      [("headphones", "Headphones"), ('odd"q\\b', "Caf\u00e9")])
PY

# ---- through a filter to the speakers ----------------------------------------
null_sink speakers Speakers
"$zcctl" set room 1 >/dev/null
"$zcctl" device set speakers --description Speakers --room 3 >/dev/null
show_ports loop_in Input
show_ports loop_out Output
link loop_out output speakers playback
link effect_output.zurocontrol output loop_in playback
unlink_pair effect_output.zurocontrol output headphones playback
for ((i = 0; i < 50; i++)); do
  "$zcctl" sink status --json >"$work/status-filter.json"
  [ "$("$zcctl" get room)" = 3 ] && grep -q '"name": "speakers"' "$work/status-filter.json" && break
  sleep 0.1
done
/usr/bin/python3 - "$work/status-filter.json" <<'PY' || fail "the sink does not see the speakers past the filter"
import json, sys
status = json.load(open(sys.argv[1]))
if status["output"] != {"name": "speakers", "description": "Speakers"}:
    print("output: %r" % status["output"]); sys.exit(1)
if "loop_in" in [d["name"] for d in status["devices"]]:
    print("the filter is listed as a device"); sys.exit(1)
PY
[ "$("$zcctl" get room)" = 3 ] || fail "the speakers' selection was not applied past the filter"

# ---- zcctl sink off ---------------------------------------------------------
"$zcctl" sink off >"$work/off.out" || fail "sink off failed: $(cat "$work/off.out")"
targets >"$work/after"
# app_later's own entry goes with the sink's: it had none before.
diff "$work/before" "$work/after" >&2 || fail "sink off did not give the metadata back exactly"
node_gone effect_input.zurocontrol || fail "the sink is still there after sink off"
[ ! -e "$work/run/zurocontrol/sink.json" ] || fail "sink off left the status file"
[ "$("$work/systemctl" --user is-enabled zurocontrol-sink.service)" = disabled ] || fail "sink off left the unit enabled"
# The streams play on.
for p in app_plain app_chosen app_moved app_later; do
  eval "pid=\$player_$p"
  kill -0 "$pid" || fail "the player $p died"
done
grep -q "^zurocontrol-sink: " "$work/sink.log" && fail "the sink complained: $(cat "$work/sink.log")"
echo "ok: the sink routes, reports and restores"
