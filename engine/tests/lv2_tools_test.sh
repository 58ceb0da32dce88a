#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bundle as LV2's own tools see it (lv2ls, lv2info, lv2_validate), and
# the plugin run by hosts nobody here wrote: lv2apply (one frame per run, no
# host features) with an impulse in and a built-in room out, and lv2bench.
#
# usage: lv2_tools_test.sh LV2_DIR ZCCTL ZC_WAV
set -euo pipefail
lv2_dir=$1 zcctl=$2 zc_wav=$3
uri=urn:zurocontrol:convolver

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LV2_PATH=$lv2_dir ZC_REGISTRY_DIR=$work/registry
mkdir -m 700 "$ZC_REGISTRY_DIR" "$work/cwd"
cd "$work/cwd"  # a start of the library scans its working directory
fail() { echo "FAIL: $*" >&2; exit 1; }

lv2ls | grep -qx "$uri" || fail "lv2ls does not list $uri"
info=$(lv2info "$uri") || fail "lv2info $uri failed"
grep -q "Has latency: *yes, reported by port 7" <<<"$info" || { echo "$info"; fail "lv2info shows no latency port"; }
[ "$(grep -c '^	Port [0-9]*:' <<<"$info")" -eq 9 ] || { echo "$info"; fail "lv2info does not show 9 ports"; }
echo "lv2ls and lv2info: $uri with 9 ports, latency on port 7"

validate=$(lv2_validate "$lv2_dir"/zurocontrol.lv2/*.ttl 2>&1) || { echo "$validate"; fail "lv2_validate failed"; }
grep -q "Found 0 errors" <<<"$validate" || { echo "$validate"; fail "lv2_validate found errors"; }
if grep -qi "warn" <<<"$validate"; then echo "$validate"; fail "lv2_validate warns"; fi
echo "lv2_validate: $(grep -o 'Found 0 errors.*' <<<"$validate")"

# Large room, the host at 48 kHz, one frame per run: the room comes out
# with no delay.
"$zcctl" set class 1 >/dev/null
"$zcctl" set room 3 >/dev/null
"$zc_wav" impulse in.wav --rate 48000 --frames 70000
lv2apply -i in.wav -o out.wav "$uri" 2>lv2apply.log || { cat lv2apply.log; fail "lv2apply failed"; }
grep -q "loaded built-in filter 3 (large room at 48000 Hz)" lv2apply.log || { cat lv2apply.log; fail "lv2apply: no room loaded"; }
"$zc_wav" builtin 3 room.wav
"$zc_wav" compare out.wav room.wav --latency 0 || fail "lv2apply: the output is not the room"
echo "lv2apply: an impulse in, the large room out"

bench=$(lv2bench -n 48000 -b 256 "$uri" 2>&1) || { echo "$bench"; fail "lv2bench failed"; }
grep -q "$uri" <<<"$bench" || { echo "$bench"; fail "lv2bench did not run $uri"; }
echo "lv2bench: $(grep "$uri" <<<"$bench" | head -1)"
