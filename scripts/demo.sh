#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ZuroControl end to end, on a private registry: install the sample
# packages, look at the catalogue and the selection, start the sample engine,
# switch the selection between built-in and installed filters with zcctl and
# watch the engine receive each one, then stop the engine. Then the sound:
# an impulse through the convolver plugin zurocontrol.lv2 in lv2apply, a
# host nobody here wrote, before and after a `zcctl set`, and what came out.
#
# Usage: scripts/demo.sh        (BUILD_DIR=... to use another build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

bash scripts/install-deps.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target zcctl zc_sample_engine example_packages zurocontrol_lv2 zc_wav -j "$(nproc)"

zcctl_bin=$build/tools/zcctl/zcctl
engine_bin=$build/examples/zc_sample_engine
packages=$build/examples/packages
wav_bin=$build/engine/zc_wav

# Everything the demonstration touches lives here and goes at the end: the
# registry stores (ZC_REGISTRY_DIR) and the engine's working directory, which
# a start of the library scans for packages.
work=$(mktemp -d -t zc-demo-XXXXXX)
export ZC_REGISTRY_DIR=$work/registry
mkdir -m 700 "$ZC_REGISTRY_DIR" "$work/engine" "$work/sound"
engine_log=$work/engine.log
engine_pid=
cleanup() {
  if [ -n "$engine_pid" ]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -t 1 ]; then bold=$'\e[1m' dim=$'\e[2m' plain=$'\e[0m'; else bold= dim= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
zcctl() { "$zcctl_bin" "$@"; }
run() {
  local shown_args=() arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=+-]+$ ]]; then shown_args+=("$arg"); else shown_args+=("'$arg'"); fi
  done
  printf '%s$ %s%s\n' "$dim" "${shown_args[*]}" "$plain"
  "$@"
}

# The engine's log, from the line after the last one shown.
shown=0
show_engine() {
  local total
  total=$(wc -l <"$engine_log")
  if [ "$total" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$engine_log" | head -n "$((total - shown))" | sed 's/^/    /'
    shown=$total
  fi
}
# Waits until a new engine line contains the text, then shows the new lines
# (a change can be delivered twice: the selection is written value by value).
wait_engine() {
  local i
  for ((i = 0; i < 100; i++)); do
    if tail -n +"$((shown + 1))" "$engine_log" | grep -qF -- "$1"; then
      sleep 0.3
      show_engine
      return
    fi
    sleep 0.1
  done
  show_engine
  echo "the engine did not report: $1" >&2
  exit 1
}

step "Check the sample packages, then install them"
run zcctl check "$packages/studio.zcf" "$packages/headphones.zcf"
run zcctl install "$packages/studio.zcf" "$packages/headphones.zcf"

step "The catalogue and the selection"
run zcctl list
run zcctl status

step "Start the sample engine (it logs every filter it receives)"
printf '%s$ zc_sample_engine &%s\n' "$dim" "$plain"
: >"$engine_log"  # there before the engine's first line, for the readers below
(cd "$work/engine" && exec "$engine_bin") >>"$engine_log" 2>&1 &
engine_pid=$!
wait_engine "built-in filter 1"

step "Built-in filter: room 2"
run zcctl set room 2
wait_engine "built-in filter 2"

step "Installed filter: HD 600 headphones, neutral"
# Still class 1: the filter stays the same, and the engine gets it again all
# the same, since every write to the selection reaches it.
run zcctl set speaker "HD 600"
wait_engine "built-in filter 2"
run zcctl set class 2
wait_engine 'installed filter "HD 600, neutral"'

step "Installed filter: the same headphones with crossfeed"
run zcctl set effect 1
wait_engine 'installed filter "HD 600, crossfeed"'

step "Back to the built-in filter"
run zcctl set class 1
wait_engine "built-in filter 2"
run zcctl status

step "Stop the engine"
printf '%s$ kill -TERM %s%s\n' "$dim" "$engine_pid" "$plain"
kill -TERM "$engine_pid"
wait "$engine_pid"
engine_pid=
show_engine

step "The sound: an impulse through the engine in a real LV2 host"
# The responses an output may be: the built-in filters at the host's 48 kHz
# and the 48 kHz responses of the sample packages.
cd "$work/sound"
for handle in 0 1 2 3; do "$wav_bin" builtin $handle "builtin-$handle.wav"; done
cp "$packages/data/studio-48k.wav" "$packages/data/hd600-neutral.wav" "$packages/data/hd600-crossfeed.wav" .
candidates=(builtin-0.wav builtin-1.wav builtin-2.wav builtin-3.wav studio-48k.wav hd600-neutral.wav
            hd600-crossfeed.wav)
"$wav_bin" impulse impulse.wav --rate 48000 --frames 60000
# lv2apply runs the plugin with no block length: the output comes 256
# frames late (its latency port). The plugin starts the library in
# lv2apply's process, which scans this directory: it holds no package.
hear() { # output file
  printf '%s$ LV2_PATH=%s lv2apply -i impulse.wav -o %s urn:zurocontrol:convolver%s\n' "$dim" \
    "${build#"$root"/}/lv2" "$1" "$plain"
  LV2_PATH=$build/lv2 lv2apply -i impulse.wav -o "$1" urn:zurocontrol:convolver 2>"$1.log" ||
    { cat "$1.log"; exit 1; }
  sed -n 's/^zurocontrol.lv2: info: /    plugin: /p' "$1.log"
  printf '%s$ zc_wav compare %s <each possible response> --latency 256%s\n' "$dim" "$1" "$plain"
  "$wav_bin" compare "$1" "${candidates[@]}" --latency 256 | sed 's/^/    /'
}
run zcctl status
hear before.wav
run zcctl set class 2
hear after.wav
cd "$root"

printf '\n%sDone.%s The private registry is removed again; nothing else was changed.\n' "$bold" "$plain"
