#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plugin in PipeWire's filter-chain, on a private headless daemon (no
# session manager, no D-Bus) that reads the drop-in we ship
# (examples/pipewire/zurocontrol-convolver.conf): an impulse train played
# into its "ZuroControl" sink, the selection switched by zcctl during
# playback, and the sink's output recorded. The recording must hold the
# sample package's neutral headphone response after each impulse before the
# switch and its crossfeed response after it (each within 1e-5), with no
# impulse lost: a lost or late one leaves a period that matches neither.
#
# usage: pipewire_test.sh LV2_DIR ZCCTL ZC_WAV PACKAGES_DIR DROP_IN.conf
set -euo pipefail
lv2_dir=$1 zcctl=$2 zc_wav=$3 packages=$4 drop_in=$5
rate=48000 quantum=1024 every=4800 count=40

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

# A fixed quantum (a VM's overrides would force another), the modules a
# client needs when no session manager runs (without access clients hang),
# and a dummy driver to clock the graph; the drop-in adds filter-chain with
# the plugin.
cat >"$work/config/daemon.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.quantum = $quantum
    default.clock.min-quantum = $quantum
    default.clock.max-quantum = $quantum
    default.clock.force-quantum = $quantum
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

# The headphone package, neutral (mono) selected before the daemon starts:
# the plugin loads it at instantiation.
"$zcctl" install "$packages/headphones.zcf" >/dev/null
for setting in "speaker HD 600" "effect 0" "class 2"; do
  "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
done
neutral=$packages/data/hd600-neutral.wav crossfeed=$packages/data/hd600-crossfeed.wav

# A start of the library scans the daemon's working directory for packages.
(cd "$work/cwd" && PIPEWIRE_CONFIG_DIR=$work/config exec pipewire -c daemon.conf) >"$work/daemon.log" 2>&1 &
pids+=($!)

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
show_ports() { # node name, direction of its ports
  local format='"format": { "mediaType": "audio", "mediaSubtype": "raw", "format": "F32P", "rate": '$rate',
    "channels": 2, "position": [ "FL", "FR" ] }'
  pw-cli set-param "$(node_id "$1")" PortConfig "{ \"direction\": \"$2\", \"mode\": \"dsp\", $format }" >/dev/null ||
    fail "cannot set the ports of $1"
}
link() { # from node, its port prefix, to node, its port prefix
  local side i
  for side in FL FR; do
    for ((i = 0; i < 50; i++)); do
      pw-link "$1:$2_$side" "$3:$4_$side" 2>/dev/null && continue 2
      sleep 0.1
    done
    fail "cannot link $1:$2_$side to $3:$4_$side"
  done
}

show_ports effect_input.zurocontrol Input
show_ports effect_output.zurocontrol Output

# One second of silence, then impulses: what the player plays before it is
# linked is silence, and a later start would show as impulses missing.
"$zc_wav" impulse "$work/train.wav" --rate $rate --at $rate --every $every --frames $((rate + count * every))

pw-record --format f32 --rate $rate --channels 2 -P '{ node.name = zc_test_recorder }' "$work/recording.wav" &
recorder=$!
pids+=($recorder)
show_ports zc_test_recorder Input
link effect_output.zurocontrol output zc_test_recorder input

pw-cat --playback -P '{ node.name = zc_test_player }' "$work/train.wav" &
player=$!
pids+=($player)
show_ports zc_test_player Output
link zc_test_player output effect_input.zurocontrol playback

# Halfway through the impulses, by the clock of the daemon's dummy driver.
sleep "$(awk -v r=$rate -v n=$((rate + count * every / 2)) 'BEGIN { print n / r }')"
"$zcctl" set effect 1 >/dev/null
reap "$player" || fail "pw-cat failed"
sleep 0.5  # the last response, through the plugin and the recorder's buffers
kill -INT "$recorder"
reap "$recorder" || true  # it ends with the signal's status, its file written

grep -q "loaded installed filter (48000 Hz, mono, 2048 frames)" "$work/daemon.log" ||
  fail "the plugin did not load the neutral response"
grep -q "loaded installed filter (48000 Hz, true stereo, 2048 frames)" "$work/daemon.log" ||
  fail "the plugin did not load the crossfeed response"
"$zc_wav" info "$work/recording.wav"
"$zc_wav" train "$work/recording.wav" --every $every --count $count "$neutral" "$crossfeed" --tolerance 1e-5 ||
  fail "the recording is not the neutral response, then the crossfeed one, after every impulse"
