#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine beside PipeWire's own convolver, each in a private headless
# PipeWire daemon of the same configuration (tools/sink/tests/
# private_pipewire.sh), playing the same stereo noise through the same stereo
# response of 4,096 and of 65,536 taps at quanta of 256 and 1,024 frames:
# the time the filter-chain's nodes take on the data thread per second
# played (PipeWire's profiler), less that of the same graph copying the
# sound unfiltered; the CPU time of the whole daemon (every thread, the
# engine's included; the engine's own thread's share is on stderr); its
# resident memory; then the wake-ups per second of the engine's own thread
# while nothing plays; then bench/zc_engine_bench (the engine beside a bare
# zita-convolver, in one process).
#
# usage: scripts/bench-engine.sh BUILD_DIR [seconds per measurement (10)]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
rate=48000
zcctl=$build/tools/zcctl/zcctl

source "$(dirname "$0")/../tools/sink/tests/private_pipewire.sh"
export LV2_PATH=$build/lv2

# Stereo responses (decaying noise, float WAVE) and the noise played.
/usr/bin/python3 - "$work" "$rate" "$seconds" <<'EOF'
import math, random, struct, sys
work, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def write(path, frames, sample):
    data = struct.pack("<%df" % (2 * frames), *(sample(i, c) for i in range(frames) for c in range(2)))
    fmt = struct.pack("<HHIIHH", 3, 2, rate, rate * 8, 8, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
for taps in (4096, 65536):
    # Unit energy per channel: a room's loudness, well inside the gain the
    # engine plays.
    r = random.Random(taps)
    h = [[(r.random() - 0.5) * math.exp(-4.0 * i / taps) for i in range(taps)] for c in range(2)]
    norm = [math.sqrt(sum(v * v for v in side)) for side in h]
    write("%s/response-%d.wav" % (work, taps), taps, lambda i, c: h[c][i] / norm[c])
n = random.Random(7)
write("%s/noise.wav" % work, int(rate * (seconds + 4)), lambda i, c: (n.random() - 0.5) * 0.2)
EOF
for taps in 4096 65536; do
  "$zcctl" import "$work/bench-$taps.zcf" "$work/response-$taps.wav" --speaker "Bench $taps" >/dev/null
  "$zcctl" install "$work/bench-$taps.zcf" >/dev/null
done

# The filter graph of each subject, between the same two streams.
write_graph() { # subject (ours, builtin, copy), taps
  local graph
  case $1 in
    ours) graph='nodes = [ { type = lv2 name = zc plugin = "urn:zurocontrol:convolver"
                             control = { "enabled" = 1 "follow_rate" = 1 } } ]' ;;
    builtin) graph='nodes = [
        { type = builtin name = left label = convolver config = { filename = "'$work/response-$2.wav'" channel = 0 } }
        { type = builtin name = right label = convolver config = { filename = "'$work/response-$2.wav'" channel = 1 } } ]
      inputs = [ "left:In" "right:In" ] outputs = [ "left:Out" "right:Out" ]' ;;
    copy) graph='nodes = [ { type = builtin name = left label = copy } { type = builtin name = right label = copy } ]
      inputs = [ "left:In" "right:In" ] outputs = [ "left:Out" "right:Out" ]' ;;
  esac
  cat >"$work/config/daemon.conf.d/graph.conf" <<EOF
context.modules = [
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-filter-chain
      args = {
        node.description = "Bench"
        filter.graph = { $graph }
        audio.channels = 2
        audio.position = [ FL FR ]
        capture.props = { node.name = "bench_input" media.class = Audio/Sink }
        playback.props = { node.name = "bench_output" node.passive = true }
      }
    }
]
EOF
}

cpu_ns() { # pid: CPU time of all its threads, in nanoseconds
  cat /proc/"$1"/task/*/schedstat | awk '{ n += $1 } END { printf "%.0f\n", n }'
}
threads_ns() { # pid: "name ns" per thread
  local task
  for task in /proc/"$1"/task/*; do echo "$(tr ' ' _ <"$task/comm") $(awk '{ print $1 }' "$task/schedstat")"; done
}
start_bench() { # quantum
  quantum=$1
  start_daemon
  show_ports bench_input Input
  show_ports bench_output Output
}
# The player and the recorder around the graph.
play() {
  start "$work/player.log" pw-cat --playback -P '{ node.name = bench_player }' "$work/noise.wav"
  player=$started
  show_ports bench_player Output
  link bench_player output bench_input playback
}

# The data thread's time in the filter-chain's two nodes, in microseconds per
# second, from PipeWire's profiler: each line is a cycle, four columns of the
# driver, then eight per follower (id, signal, awake, finish, waiting, busy,
# status, 0).
busy_us() { # profile, seconds, node ids...
  local profile=$1 seconds=$2
  shift 2
  awk -F'\t' -v s="$seconds" -v ids=" $* " '{
      for (c = 5; c + 5 <= NF; c += 8) if ($c != " " && index(ids, " " $c " ")) busy += $(c + 5)
    } END { printf "%.1f\n", busy / s }' "$profile"
}

# One subject at one quantum: "cpu-percent rss-kB nodes-us-per-second".
measure() { # subject, taps, quantum
  local recorder before after profiler nodes
  write_graph "$1" "$2"
  if [ "$1" = ours ]; then
    for setting in "speaker Bench $2" "effect 0" "rate $rate" "class 2"; do
      "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
    done
  fi
  start_bench "$3"
  start "$work/recorder.log" pw-record --format f32 --rate $rate --channels 2 -P '{ node.name = bench_recorder }' \
    "$work/out.wav"
  recorder=$started
  show_ports bench_recorder Input
  link bench_output output bench_recorder input
  play
  nodes="$(node_id bench_input) $(node_id bench_output)"
  sleep 2
  # It writes its plots beside its log, into its working directory.
  start "$work/profiler.log" env -C "$work" pw-profiler -o profile.txt
  profiler=$started
  before=$(cpu_ns "$daemon")
  threads_ns "$daemon" >"$work/threads.before"
  sleep "$seconds"
  after=$(cpu_ns "$daemon")
  threads_ns "$daemon" >"$work/threads.after"
  kill -INT "$profiler"
  reap "$profiler" || true
  # Where the time went, thread by thread, on stderr.
  paste -d ' ' "$work/threads.before" "$work/threads.after" |
    awk -v s="$seconds" -v what="$1, $2 taps, q $3" '{ t[$1] += ($4 - $2) / 1e9 / s * 100 }
      END { line = "  " what ":"; for (n in t) line = line sprintf(" %s %.3f %%", n, t[n]); print line > "/dev/stderr" }' 
  local rss
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
  stop "$player" || true
  stop "$recorder" || true
  stop "$daemon" || true
  [ "$1" != ours ] || grep -q "loaded installed filter" "$work/daemon.log" || fail "the engine loaded no filter"
  local us
  us=$(busy_us "$work/profile.txt" "$seconds" $nodes)
  awk -v t=$((after - before)) -v s="$seconds" -v rss="$rss" -v us="$us" \
    'BEGIN { printf "%.3f %d %.1f\n", 100 * t / 1e9 / s, rss, us }'
}

echo "PipeWire $(pipewire --version | awk '/Linked/ { print $NF }'), stereo noise at $rate Hz through a stereo response,"
echo "$seconds s per figure"
for taps in 4096 65536; do
  for quantum in 256 1024; do
    read -r copy_cpu copy_rss copy_us < <(measure copy "$taps" "$quantum")
    read -r builtin_cpu builtin_rss builtin_us < <(measure builtin "$taps" "$quantum")
    read -r ours_cpu ours_rss ours_us < <(measure ours "$taps" "$quantum")
    awk -v taps="$taps" -v q="$quantum" -v c="$copy_cpu" -v b="$builtin_cpu" -v o="$ours_cpu" \
      -v cu="$copy_us" -v bu="$builtin_us" -v ou="$ours_us" \
      -v cr="$copy_rss" -v br="$builtin_rss" -v orss="$ours_rss" 'BEGIN {
        nb = bu - cu; no = ou - cu
        printf "%6d taps, q %4d: in the graph, less copying: PipeWire convolver %6.0f us/s  engine %6.0f us/s  ratio %.2f", \
          taps, q, nb, no, (nb > 0 ? no / nb : 0)
        printf "   whole daemons %.2f %% / %.2f %%, ratio %.2f", b, o, (b > 0 ? o / b : 0)
        printf "   resident memory %.1f MB / %.1f MB, ratio %.2f\n", br / 1024, orss / 1024, orss / br }'
  done
done

# Nothing plays any more: the engine's thread (zc-link) must sleep.
write_graph ours 4096
start_bench 1024
play
sleep 2
stop "$player" || true
sleep 1
switches() { # pid: context switches of its zc-link thread
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm")" = zc-link ]; then
      awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status"
      return
    fi
  done
  fail "no zc-link thread"
}
before=$(switches "$daemon")
sleep "$seconds"
after=$(switches "$daemon")
stop "$daemon" || true
awk -v n=$((after - before)) -v s="$seconds" 'BEGIN { printf "idle: the engine'"'"'s thread woke %.1f times per second\n", n / s }'

echo
"$build/bench/zc_engine_bench" "$(awk -v s="$seconds" 'BEGIN { print s / 2 }')"
