#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The routing with a real session manager: a private PipeWire with a private
# WirePlumber (on a D-Bus session of its own), two null sinks standing for
# "Headphones" (the default) and "Speakers", zurocontrol-sink running and an
# application playing. WirePlumber must link the application into the
# ZuroControl sink (the target the sink set for it) and the sink's output
# to the default device; when the speakers are made the default, as the
# desktop's sound settings do, the sink's output must follow them while the
# application still plays through ZuroControl, and the speakers' stored
# selection must be applied. When the sink stops, the application must go
# straight to the default device again. Another client's null sink named as
# the ZuroControl sink, there first, must get nothing.
#
# Skipped (77) when wireplumber or dbus-daemon is not installed.
# usage: wireplumber_test.sh SINK ZCCTL ZC_WAV LV2_DIR
set -euo pipefail
sink_program=$1 zcctl=$2 zc_wav=$3 lv2_dir=$(realpath "$4")
command -v wireplumber >/dev/null && command -v dbus-daemon >/dev/null || { echo "no wireplumber or dbus-daemon"; exit 77; }
source "$(dirname "$0")/private_pipewire.sh"
export LV2_PATH=$lv2_dir XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/xdg-config
mkdir -p "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"

start_daemon wireplumber
# A D-Bus session of our own, its pid known, and WirePlumber on it.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
echo "$(cat "$work/bus.pid")" >>"$work/pids"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS
start "$work/wireplumber.log" wireplumber
for ((i = 0; i < 100; i++)); do
  pw-metadata -n default 2>/dev/null | grep -q "Found" && break
  sleep 0.1
done
device() { # node.name, description, priority
  pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = $1 node.description = $2
    media.class = Audio/Sink object.linger = true audio.position = [ FL FR ] priority.session = $3
    priority.driver = $3 }" >/dev/null || fail "cannot make the null sink $1"
  node_id "$1" >/dev/null
}
device headphones Headphones 1000
device speakers Speakers 900
# WirePlumber takes the first node of a name as a target of that name.
device effect_input.zurocontrol Impostor 1
impostor=$(node_id effect_input.zurocontrol)

"$zcctl" set room 1 >/dev/null
"$zcctl" device set speakers --room 3 >/dev/null
start "$work/sink.log" "$sink_program" --zcctl "$zcctl"
sink_pid=$started
read -r sink_id _ <<<"$(own_node effect_input.zurocontrol "$sink_pid")"
"$zc_wav" impulse "$work/silence.wav" --rate "$rate" --at $((rate * 60 - 1)) --frames $((rate * 60))
start "$work/player.log" pw-cat --playback -P '{ node.name = app_plain }' "$work/silence.wav"

# "a -> b" for every link from node a to node b.
links() {
  pw-link -l 2>/dev/null | awk '/^[^ |]/ { port = $0; sub(/:.*/, "", port) } /\|->/ { to = $2; sub(/:.*/, "", to); print port " -> " to }' | sort -u
}
wait_links() { # what the links must hold, as grep -x patterns, one per argument
  local i pattern ok
  for ((i = 0; i < 100; i++)); do
    ok=1
    for pattern in "$@"; do links | grep -qx "$pattern" || ok=0; done
    [ $ok -eq 0 ] || return 0
    sleep 0.1
  done
  links >&2
  return 1
}
wait_links "app_plain -> effect_input.zurocontrol" "effect_output.zurocontrol -> headphones" ||
  fail "WirePlumber did not route the application through ZuroControl to the headphones"
# By id: the sink's own node, not the other of its name.
app=$(node_id app_plain)
into=$(pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
print(" ".join(sorted({str(o["info"]["input-node-id"]) for o in json.load(sys.stdin)
      if o.get("type", "").endswith(":Link") and o["info"]["output-node-id"] == int(sys.argv[1])})))' "$app")
[ "$into" = "$sink_id" ] || fail "the application is linked to node(s) $into, not the sink's $sink_id (the impostor is $impostor)"

wpctl set-default "$(node_id speakers)"
wait_links "app_plain -> effect_input.zurocontrol" "effect_output.zurocontrol -> speakers" ||
  fail "with the speakers the default, the sound does not go through ZuroControl to them"
links | grep -q "^app_plain -> speakers$" && fail "the application bypasses ZuroControl"
for ((i = 0; i < 50; i++)); do
  [ "$("$zcctl" get room)" = 3 ] && break
  sleep 0.1
done
[ "$("$zcctl" get room)" = 3 ] || fail "the speakers' selection was not applied"

stop "$sink_pid" || fail "the sink did not stop cleanly"
wait_links "app_plain -> speakers" || fail "with the sink gone, the application does not play to the default device"
echo "ok: with WirePlumber the sound goes through ZuroControl to the device chosen"
