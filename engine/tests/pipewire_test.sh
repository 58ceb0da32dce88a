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

# Everything PipeWire and the library touch is in the private daemon's
# folder; nothing reaches a session the user may be running. The quantum
# may move while playing (the "settings" metadata changes it).
min_quantum=32 max_quantum=8192
source "$(dirname "$0")/../../tools/sink/tests/private_pipewire.sh"
# The drop-in we ship adds filter-chain with the plugin.
cp "$drop_in" "$work/config/daemon.conf.d/"
export LV2_PATH=$lv2_dir

# The headphone package, installed once.
"$zcctl" install "$packages/headphones.zcf" >/dev/null
neutral=$packages/data/hd600-neutral.wav crossfeed=$packages/data/hd600-crossfeed.wav

# One second of silence, then impulses: what the player plays before it is
# linked is silence, and a later start would show as impulses missing.
"$zc_wav" impulse "$work/train.wav" --rate $rate --at $rate --every $every --frames $((rate + count * every))

run() { # quantum, quantum to change to for a second in the middle (or none)
  local change=${2:-} player recorder
  quantum=$1
  echo "== quantum $quantum${change:+, $change for a second while the impulses play}"
  # Neutral (mono) selected before the daemon starts: the plugin loads it
  # at instantiation.
  for setting in "speaker HD 600" "effect 0" "class 2"; do
    "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
  done
  # A start of the library scans the daemon's working directory for
  # packages: that of the private daemon holds none.
  start_daemon

  show_ports effect_input.zurocontrol Input
  show_ports effect_output.zurocontrol Output
  # Four channels: the sink's output, and what the player sent, in the
  # same cycles.
  rm -f "$work/recording.wav"
  start "$work/recorder.log" pw-record --format f32 --rate $rate --channels 4 --channel-map FL,FR,RL,RR \
    -P '{ node.name = zc_test_recorder }' "$work/recording.wav"
  recorder=$started
  show_ports zc_test_recorder Input '"FL", "FR", "RL", "RR"'
  link_port effect_output.zurocontrol:output_FL zc_test_recorder:input_FL
  link_port effect_output.zurocontrol:output_FR zc_test_recorder:input_FR

  start "$work/player.log" pw-cat --playback -P '{ node.name = zc_test_player }' "$work/train.wav"
  player=$started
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
  stop "$daemon" || true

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
