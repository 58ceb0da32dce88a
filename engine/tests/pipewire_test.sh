#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plugin in PipeWire's filter-chain, on a private headless daemon (no
# session manager, no D-Bus) that reads the drop-in we ship
# (examples/pipewire/zurocontrol-convolver.conf): an impulse train played
# into its "ZuroControl" sink, the selection switched by zcctl during
# playback, and the sink's output recorded beside what the player sent, in
# one recording. The recording must hold the sample package's neutral
# headphone response from each impulse the player sent before the switch
# and its crossfeed response after it (each within 1e-5), starting on the
# impulse's own frame, with no impulse lost: a lost, late or early one
# leaves a period that matches neither. Run at quanta of 64, 256 and 1,024
# frames (filter-chain names a block of 1,024 to the plugin whatever the
# quantum), and with the quantum changed from 1,024 to 256 and back while
# the impulses play.
#
# usage: pipewire_test.sh LV2_DIR ZCCTL ZC_WAV PACKAGES_DIR DROP_IN.conf
set -euo pipefail
lv2_dir=$1 zcctl=$2 zc_wav=$3 packages=$4 drop_in=$5
rate=48000 every=4800 count=40

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# Waits for a process of ours, which is then no longer to be stopped.
reap() { # pid
  local pid rc=0 kept=()
  wait "$1" || rc=$?
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
  return $rc
}
fail() {
  echo "FAIL: $*" >&2
  [ ! -s "$work/daemon.log" ] || { echo "-- daemon log:" >&2; cat "$work/daemon.log" >&2; }
  exit 1
}

# Everything PipeWire and the library touch is in here; nothing reaches a
# session the user may be running.
mkdir -m 700 "$work/run" "$work/registry" "$work/cwd"
mkdir -p "$work/config/daemon.conf.d"
cp "$drop_in" "$work/config/daemon.conf.d/"
export XDG_RUNTIME_DIR=$work/run PIPEWIRE_RUNTIME_DIR=$work/run ZC_REGISTRY_DIR=$work/registry LV2_PATH=$lv2_dir
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME DBUS_SESSION_BUS_ADDRESS || true

# A forced quantum (a VM's overrides would force another; the settings
# metadata changes it while playing), the modules a client needs when no
# session manager runs (without access clients hang), and a dummy driver to
# clock the graph; the drop-in adds filter-chain with the plugin.
write_config() { # quantum
  cat >"$work/config/daemon.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.quantum = $1
    default.clock.min-quantum = 32
    default.clock.max-quantum = 8192
    default.clock.force-quantum = $1
    settings.check-quantum = false
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-access }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
]
EOF
}

# The headphone package, installed once.
"$zcctl" install "$packages/headphones.zcf" >/dev/null
neutral=$packages/data/hd600-neutral.wav crossfeed=$packages/data/hd600-crossfeed.wav

# The id of the node of that name, waited for.
node_id() {
  local i id
  for ((i = 0; i < 100; i++)); do
    id=$(pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for o in json.load(sys.stdin):
    if o.get("type", "").endswith(":Node") and (o.get("info") or {}).get("props", {}).get("node.name") == sys.argv[1]:
        print(o["id"])
        break' "$1" || true)
    [ -z "$id" ] || { echo "$id"; return; }
    sleep 0.1
  done
  fail "no node $1"
}
# Without a session manager a stream shows no ports until it is told to
# show them: planar float, one port per channel.
show_ports() { # node name, direction of its ports, positions
  local positions=${3:-'"FL", "FR"'} channels
  channels=$(tr -cd ',' <<<"$positions" | wc -c)
  local format='"format": { "mediaType": "audio", "mediaSubtype": "raw", "format": "F32P", "rate": '$rate',
    "channels": '$((channels + 1))', "position": [ '$positions' ] }'
  pw-cli set-param "$(node_id "$1")" PortConfig "{ \"direction\": \"$2\", \"mode\": \"dsp\", $format }" >/dev/null ||
    fail "cannot set the ports of $1"
}
link_port() { # from node:port, to node:port
  local i
  for ((i = 0; i < 50; i++)); do
    pw-link "$1" "$2" 2>/dev/null && return
    sleep 0.1
  done
  fail "cannot link $1 to $2"
}

# One second of silence, then impulses: what the player plays before it is
# linked is silence, and a later start would show as impulses missing.
"$zc_wav" impulse "$work/train.wav" --rate $rate --at $rate --every $every --frames $((rate + count * every))

run() { # quantum, quantum to change to for a second in the middle (or none)
  local quantum=$1 change=${2:-} daemon player recorder
  echo "== quantum $quantum${change:+, $change for a second while the impulses play}"
  # Neutral (mono) selected before the daemon starts: the plugin loads it
  # at instantiation.
  for setting in "speaker HD 600" "effect 0" "class 2"; do
    "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
  done
  write_config "$quantum"
  # A start of the library scans the daemon's working directory for packages.
  (cd "$work/cwd" && PIPEWIRE_CONFIG_DIR=$work/config exec pipewire -c daemon.conf) >"$work/daemon.log" 2>&1 &
  daemon=$!
  pids+=($daemon)

  show_ports effect_input.zurocontrol Input
  show_ports effect_output.zurocontrol Output
  # Four channels: the sink's output, and what the player sent, in the
  # same cycles.
  rm -f "$work/recording.wav"
  pw-record --format f32 --rate $rate --channels 4 --channel-map FL,FR,RL,RR -P '{ node.name = zc_test_recorder }' \
    "$work/recording.wav" &
  recorder=$!
  pids+=($recorder)
  show_ports zc_test_recorder Input '"FL", "FR", "RL", "RR"'
  link_port effect_output.zurocontrol:output_FL zc_test_recorder:input_FL
  link_port effect_output.zurocontrol:output_FR zc_test_recorder:input_FR

  pw-cat --playback -P '{ node.name = zc_test_player }' "$work/train.wav" &
  player=$!
  pids+=($player)
  show_ports zc_test_player Output
  link_port zc_test_player:output_FL effect_input.zurocontrol:playback_FL
  link_port zc_test_player:output_FR effect_input.zurocontrol:playback_FR
  link_port zc_test_player:output_FL zc_test_recorder:input_RL
  link_port zc_test_player:output_FR zc_test_recorder:input_RR

  # Halfway through the impulses, by the clock of the daemon's dummy driver:
  # the switch; a quarter of the way the quantum changes and a second later
  # changes back.
  if [ -n "$change" ]; then
    sleep "$(awk -v r=$rate -v n=$((rate + count * every / 4)) 'BEGIN { print n / r }')"
    pw-metadata -n settings 0 clock.force-quantum "$change" >/dev/null || fail "cannot change the quantum"
    sleep 1
    pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null || fail "cannot change the quantum back"
    sleep "$(awk -v r=$rate -v n=$((count * every / 4)) 'BEGIN { print n / r - 1 }')"
  else
    sleep "$(awk -v r=$rate -v n=$((rate + count * every / 2)) 'BEGIN { print n / r }')"
  fi
  "$zcctl" set effect 1 >/dev/null
  reap "$player" || fail "pw-cat failed"
  sleep 0.5 # the last response, through the plugin and the recorder's buffers
  kill -INT "$recorder"
  reap "$recorder" || true # it ends with the signal's status, its file written
  kill -TERM "$daemon"
  reap "$daemon" || true

  grep -q "loaded installed filter (48000 Hz, mono, 2048 frames)" "$work/daemon.log" ||
    fail "the plugin did not load the neutral response"
  grep -q "loaded installed filter (48000 Hz, true stereo, 2048 frames)" "$work/daemon.log" ||
    fail "the plugin did not load the crossfeed response"
  "$zc_wav" info "$work/recording.wav"
  "$zc_wav" train "$work/recording.wav" --every $every --count $count "$neutral" "$crossfeed" --tolerance 1e-5 ||
    fail "at quantum $quantum${change:+ changed to $change}, the recording is not the neutral response, then the" \
      "crossfeed one, from every impulse sent"
}

run 1024
run 256
run 64
run 1024 256
