#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine beside PipeWire's own convolver, each in a private headless
# PipeWire daemon of the same configuration (tools/sink/tests/
# private_pipewire.sh), playing the same stereo noise through the same stereo
# response of 4,096 and of 65,536 taps at quanta of 256 and 1,024 frames.
#
# A filter's cost is a few ms of CPU a second, under the noise of a shared
# machine, so each daemon runs INSTANCES filter-chains side by side (the
# same noise fanned out to all), and the subjects (the engine, PipeWire's
# convolver, the same graph only copying) take turns, ROUNDS times, in an
# order that rotates from round to round. Each ratio is taken within one
# round (the engine's cost over PipeWire's, each less copying: the CPU time
# of every thread of the daemon, from schedstat) and printed as the median
# of the rounds with their range; beside it the whole daemons' ratio, the
# data thread's alone, and the engine's own thread (zc-link). Then the
# resident memory of one filter-chain per daemon, with where the two
# daemons' mappings differ; the wake-ups per second of the engine's thread
# while nothing plays; then bench/zc_engine_bench (the engine beside a bare
# zita-convolver, in one process).
#
# usage: scripts/bench-engine.sh BUILD_DIR [seconds per figure (5)]
#          [rounds (5)] [instances per daemon (8)]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
rounds=${3:-5}
instances=${4:-8}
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

# The filter graph of each subject, between the same two streams, in COUNT
# filter-chains: streams bench_input_N and bench_output_N.
write_graph() { # subject (ours, builtin, copy), taps, count
  local graph i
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
  {
    echo 'context.modules = ['
    for ((i = 0; i < $3; i++)); do
      cat <<MODULE
    { name = libpipewire-module-filter-chain
      args = {
        node.description = "Bench $i"
        filter.graph = { $graph }
        audio.channels = 2
        audio.position = [ FL FR ]
        capture.props = { node.name = "bench_input_$i" media.class = Audio/Sink }
        playback.props = { node.name = "bench_output_$i" node.passive = true }
      }
    }
MODULE
    done
    echo ']'
  } >"$work/config/daemon.conf.d/graph.conf"
}

# "data link other" CPU time of the daemon's threads, in nanoseconds: its
# data thread (the real-time one), the engine's own thread, all the rest
# (the main thread, the library's).
threads_ns() { # pid
  local task
  for task in /proc/"$1"/task/*; do
    # The name is the one field in brackets that may hold spaces.
    echo "$(tr ' ' _ <"$task/comm") $(sed 's/.*) //' "$task/stat" | awk '{ print $39 }') $(awk '{ print $1 }' "$task/schedstat")"
  done | awk '{ if ($1 == "zc-link") l += $3; else if ($2 != 0) d += $3; else o += $3 }
      END { printf "%.0f %.0f %.0f\n", d, l, o }'
}
start_bench() { # quantum, count of filter-chains
  local i
  quantum=$1
  start_daemon
  for ((i = 0; i < $2; i++)); do
    show_ports "bench_input_$i" Input
    show_ports "bench_output_$i" Output
  done
}
# The player, fanned out to every filter-chain.
play() { # count of filter-chains
  local i
  start "$work/player.log" pw-cat --playback -P '{ node.name = bench_player }' "$work/noise.wav"
  player=$started
  show_ports bench_player Output
  for ((i = 0; i < $1; i++)); do link bench_player output "bench_input_$i" playback; done
}
select_response() { # taps: the engine's selection
  local setting
  for setting in "speaker Bench $1" "effect 0" "rate $rate" "class 2"; do
    "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
  done
}

# One subject in one daemon of COUNT filter-chains at one quantum, playing:
# "data link other" CPU in ms per second, and the resident memory in kB.
# KEEP names a file for the daemon's smaps.
measure() { # subject, taps, quantum, count, [keep]
  local recorder before after i
  write_graph "$1" "$2" "$4"
  [ "$1" != ours ] || select_response "$2"
  start_bench "$3" "$4"
  start "$work/recorder.log" pw-record --format f32 --rate $rate --channels 2 -P '{ node.name = bench_recorder }' \
    "$work/out.wav"
  recorder=$started
  show_ports bench_recorder Input
  for ((i = 0; i < $4; i++)); do link "bench_output_$i" output bench_recorder input; done
  play "$4"
  sleep 2
  before=$(threads_ns "$daemon")
  sleep "$seconds"
  after=$(threads_ns "$daemon")
  local rss
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
  [ -z "${5:-}" ] || cp "/proc/$daemon/smaps" "$5"
  stop "$player" || true
  stop "$recorder" || true
  stop "$daemon" || true
  if [ "$1" = ours ]; then
    [ "$(grep -c "loaded installed filter" "$work/daemon.log")" -ge "$4" ] ||
      fail "the engine loaded no filter in some of its $4 instances"
  fi
  echo "$before $after" | awk -v s="$seconds" -v rss="$rss" \
    '{ printf "%.3f %.3f %.3f %d\n", ($4 - $1) / 1e6 / s, ($5 - $2) / 1e6 / s, ($6 - $3) / 1e6 / s, rss }'
}

# The median of a list of numbers, and its range: "median min max".
spread() {
  tr ' ' '\n' | awk 'NF { v[n++] = $1 } END {
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.2f %.2f %.2f\n", m, v[0], v[n - 1] }'
}
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

echo "PipeWire $(pipewire --version | awk '/Linked/ { print $NF }'); $instances filter-chains per daemon, each"
echo "stereo noise at $rate Hz through a stereo response; $rounds rounds of $seconds s per subject, the"
echo "subjects in turn; load averages at the start $(load)"
results=$work/results
subjects=(copy builtin ours)
for ((round = 0; round < rounds; round++)); do
  for taps in 4096 65536; do
    for quantum in 256 1024; do
      for ((k = 0; k < 3; k++)); do
        subject=${subjects[(k + round) % 3]}
        # Each figure on stderr as it comes: taps, q, round, subject, the data
        # thread, zc-link, the rest (ms/s), resident kB.
        echo "$taps $quantum $round $subject $(measure "$subject" "$taps" "$quantum" "$instances")" | tee -a "$results" >&2
      done
    done
  done
  echo "  round $((round + 1)) of $rounds done, load $(load)" >&2
done

# Per round: the filters' cost (every thread, less copying), the whole
# daemons, the data thread less copying; ours over PipeWire's.
echo
echo "CPU, ours / PipeWire's: median of the rounds [range]. The filters' cost is every thread of the"
echo "daemon less the same daemon copying, in ms of CPU per second for all $instances filter-chains."
printf '%6s %5s | %9s %9s %8s | %-20s | %-20s | %-20s\n' taps q PipeWire engine zc-link \
  "all threads" "data thread" "whole daemons"
for taps in 4096 65536; do
  for quantum in 256 1024; do
    rows=$(awk -v t="$taps" -v q="$quantum" '$1 == t && $2 == q' "$results")
    column() { # awk expression over one round's "copy builtin ours" rows → per-round values
      awk -v e="$1" '{ d[$3, $4] = $5; l[$3, $4] = $6; o[$3, $4] = $7; r[$3] = 1 }
        END { for (k in r) {
          ca = d[k, "copy"] + l[k, "copy"] + o[k, "copy"]; ba = d[k, "builtin"] + l[k, "builtin"] + o[k, "builtin"]
          oa = d[k, "ours"] + l[k, "ours"] + o[k, "ours"]
          if (e == "all") v = (oa - ca) / (ba - ca)
          else if (e == "data") v = (d[k, "ours"] - d[k, "copy"]) / (d[k, "builtin"] - d[k, "copy"])
          else if (e == "whole") v = oa / ba
          else if (e == "builtin") v = ba - ca
          else if (e == "ours") v = oa - ca
          else if (e == "link") v = l[k, "ours"]
          printf "%f ", v } }' <<<"$rows"
    }
    read -r all all_lo all_hi < <(column all | spread)
    read -r data data_lo data_hi < <(column data | spread)
    read -r whole whole_lo whole_hi < <(column whole | spread)
    read -r b _ _ < <(column builtin | spread)
    read -r o _ _ < <(column ours | spread)
    read -r l _ _ < <(column link | spread)
    printf '%6d %5d | %9.2f %9.2f %8.3f | %5.2f [%5.2f–%5.2f] | %5.2f [%5.2f–%5.2f] | %5.2f [%5.2f–%5.2f]\n' \
      "$taps" "$quantum" "$b" "$o" "$l" "$all" "$all_lo" "$all_hi" "$data" "$data_lo" "$data_hi" \
      "$whole" "$whole_lo" "$whole_hi"
  done
done
echo "load averages at the end $(load)"

# Resident memory with one filter-chain per daemon, once the sound plays.
echo
echo "resident memory, one filter-chain per daemon, q 1024 (MB): median of $rounds [range]"
for taps in 4096 65536; do
  for ((round = 0; round < rounds; round++)); do
    for subject in copy builtin ours; do
      read -r _ _ _ rss < <(measure "$subject" "$taps" 1024 1 "$work/smaps-$subject-$taps")
      echo "$taps $subject $rss" >>"$work/memory"
    done
  done
  for subject in copy builtin ours; do
    read -r m lo hi < <(awk -v t="$taps" -v s="$subject" '$1 == t && $2 == s { printf "%f ", $3 / 1024 }' "$work/memory" | spread)
    eval "mem_$subject=\$m; mem_${subject}_range=\"[\$lo–\$hi]\""
  done
  read -r ratio ratio_lo ratio_hi < <(awk -v t="$taps" '$1 == t { v[$2, n[$2]++] = $3 } END { for (i = 0; i < n["ours"]; i++) printf "%f ", v["ours", i] / v["builtin", i] }' \
      "$work/memory" | spread)
  echo "  $taps taps: copying $mem_copy $mem_copy_range, PipeWire's convolver $mem_builtin $mem_builtin_range," \
    "the engine $mem_ours $mem_ours_range; ratio $ratio [$ratio_lo–$ratio_hi]"
done

# Where the engine's daemon holds more than PipeWire's, mapping by mapping
# (the last round, 4,096 taps): resident kB by file, or by kind of anonymous
# memory; an anonymous mapping of 8 MB is a thread's stack.
by_mapping() { # smaps
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
         split($1, a, "-"); name = NF >= 6 ? $6 : "[anon]"; sub(/.*\//, "", name)
         if (name == "[anon]" && $2 ~ /^rw/) {
           # Sizes in pages; hex to number by hand, mawk has no strtonum.
           size = 0; for (i = 1; i <= length(a[2]); i++) size = size * 16 + index("0123456789abcdef", substr(a[2], i, 1)) - 1
           start = 0; for (i = 1; i <= length(a[1]); i++) start = start * 16 + index("0123456789abcdef", substr(a[1], i, 1)) - 1
           if (size - start == 8 * 1024 * 1024) name = "[thread stack]"
         }
         next }
       /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) print n, rss[n] }' "$1"
}
echo "  where the engine's daemon differs from PipeWire's at 4096 taps (resident kB; differences of 64 kB or more):"
printf '    %-36s %7s %7s %7s\n' mapping PipeWire engine more
join -a1 -a2 -e 0 -o 0,1.2,2.2 <(by_mapping "$work/smaps-builtin-4096" | sort) <(by_mapping "$work/smaps-ours-4096" | sort) |
  awk '{ print $1, $2, $3, $3 - $2 }' | sort -k4,4nr | awk '{ total += $4
      if ($4 >= 64 || $4 <= -64) printf "    %-36s %7d %7d %7d\n", $1, $2, $3, $4 }
    END { printf "    %-36s %7s %7s %7d\n", "all mappings", "", "", total }'

# Nothing plays any more: the engine's thread (zc-link) must sleep.
echo
write_graph ours 4096 1
select_response 4096
start_bench 1024 1
play 1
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
