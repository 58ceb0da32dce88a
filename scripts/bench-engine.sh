#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine beside PipeWire's own convolver in private headless PipeWire
# daemons (tools/sink/tests/private_pipewire.sh), playing the same stereo
# noise through the same stereo response of 4,096 and of 65,536 taps at
# quanta of 256 and 1,024 frames.
#
# CPU. A filter costs a few ms of CPU a second, less than a shared
# machine's noise between two daemons (another core, another neighbour), so
# the three subjects (the engine, PipeWire's convolver, the same graph only
# copying) play side by side in ONE daemon, all fed the same noise: every
# cycle runs all of them on the same data thread, under the same load. Each
# filter-chain's time on that thread comes from PipeWire's profiler; the
# engine's own threads (zc-link and the library's) from schedstat, added to
# the engine's share, so that every thread is counted. A window of SECONDS
# gives one ratio (the engine's cost over PipeWire's, each less copying);
# ROUNDS fresh daemons of WINDOWS windows each give the median and the
# range printed, and the cycles' median and 99th percentile. This for one
# filter-chain of each subject, as a desktop runs it, and for several
# (FILTER_CHAINS, a list), whose caches crowd one another as a busier
# machine's would.
#
# Then the resident memory of one filter-chain, each subject in a daemon of
# its own, with where the engine's daemon and PipeWire's differ, mapping by
# mapping; the wake-ups per second of the engine's thread while nothing
# plays; then bench/zc_engine_bench (the engine beside a bare
# zita-convolver, in one process).
#
# usage: scripts/bench-engine.sh BUILD_DIR [seconds per window (5)]
#          [rounds (3)] [filter-chains per subject ("1 8")] [windows per round (3)]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
rounds=${3:-3}
instances=${4:-1 8}
windows=${5:-3}
rate=48000
zcctl=$build/tools/zcctl/zcctl

source "$(dirname "$0")/../tools/sink/tests/private_pipewire.sh"
export LV2_PATH=$build/lv2
# The responses, the noise, the results; each daemon has a folder of its own
# below (in_daemon).
root=$work

# Stereo responses (decaying noise, float WAVE) and the noise played.
/usr/bin/python3 - "$work" "$rate" "$((seconds * windows + 20))" <<'EOF'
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
write("%s/noise.wav" % work, int(rate * seconds), lambda i, c: (n.random() - 0.5) * 0.2)
EOF
for taps in 4096 65536; do
  "$zcctl" import "$work/bench-$taps.zcf" "$work/response-$taps.wav" --speaker "Bench $taps" >/dev/null
  "$zcctl" install "$work/bench-$taps.zcf" >/dev/null
done
select_response() { # taps: the engine's selection
  local setting
  for setting in "speaker Bench $1" "effect 0" "rate $rate" "class 2"; do
    "$zcctl" set ${setting%% *} "${setting#* }" >/dev/null
  done
}

# Runs a command against a daemon of its own: its folder, runtime directory
# and config, where the helpers expect them ($work).
in_daemon() { # name, command...
  local work=$root/$1 XDG_RUNTIME_DIR=$root/$1/run PIPEWIRE_RUNTIME_DIR=$root/$1/run
  export XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR
  mkdir -p "$work/config/daemon.conf.d"
  [ -d "$work/run" ] || mkdir -m 700 "$work/run" "$work/cwd"
  shift
  "$@"
}

# The filter graph of each subject, between the same two streams, COUNT
# filter-chains of each: streams bench_SUBJECT_in_N and bench_SUBJECT_out_N.
graph_of() { # subject (ours, builtin, copy), taps
  case $1 in
    ours) echo 'nodes = [ { type = lv2 name = zc plugin = "urn:zurocontrol:convolver"
                            control = { "enabled" = 1 "follow_rate" = 1 } } ]' ;;
    builtin) echo 'nodes = [
        { type = builtin name = left label = convolver config = { filename = "'$root/response-$2.wav'" channel = 0 } }
        { type = builtin name = right label = convolver config = { filename = "'$root/response-$2.wav'" channel = 1 } } ]
      inputs = [ "left:In" "right:In" ] outputs = [ "left:Out" "right:Out" ]' ;;
    copy) echo 'nodes = [ { type = builtin name = left label = copy } { type = builtin name = right label = copy } ]
      inputs = [ "left:In" "right:In" ] outputs = [ "left:Out" "right:Out" ]' ;;
  esac
}
write_graph() { # taps, count, subjects...
  local taps=$1 count=$2 subject i
  shift 2
  {
    echo 'context.modules = ['
    echo '    { name = libpipewire-module-profiler }'
    for subject; do
      for ((i = 0; i < count; i++)); do
        cat <<MODULE
    { name = libpipewire-module-filter-chain
      args = {
        node.description = "Bench $subject $i"
        filter.graph = { $(graph_of "$subject" "$taps") }
        audio.channels = 2
        audio.position = [ FL FR ]
        capture.props = { node.name = "bench_${subject}_in_$i" media.class = Audio/Sink }
        playback.props = { node.name = "bench_${subject}_out_$i" node.passive = true }
      }
    }
MODULE
      done
    done
    echo ']'
  } >"$work/config/daemon.conf.d/graph.conf"
}

# A daemon at one quantum with COUNT filter-chains of each subject, linked
# between a recorder and a player of the noise: $daemon, $player, $recorder.
# The player comes last, so that its noise lasts through the windows.
setup() { # taps, quantum, count, subjects...
  local taps=$1 count=$3 subject i
  quantum=$2
  shift 3
  write_graph "$taps" "$count" "$@"
  start_daemon
  start "$work/recorder.log" pw-record --format f32 --rate $rate --channels 2 -P '{ node.name = bench_recorder }' \
    "$work/out.wav"
  recorder=$started
  show_ports bench_recorder Input
  for subject; do
    for ((i = 0; i < count; i++)); do
      show_ports "bench_${subject}_in_$i" Input
      show_ports "bench_${subject}_out_$i" Output
      link "bench_${subject}_out_$i" output bench_recorder input
    done
  done
  start "$work/player.log" pw-cat --playback -P '{ node.name = bench_player }' "$root/noise.wav"
  player=$started
  show_ports bench_player Output
  for subject; do
    for ((i = 0; i < count; i++)); do link bench_player output "bench_${subject}_in_$i" playback; done
  done
  if [[ " $* " == *" ours "* ]]; then
    local loaded
    for ((i = 0; i < 100; i++)); do
      loaded=$(grep -c "loaded installed filter" "$work/daemon.log" || true)
      [ "$loaded" -lt "$count" ] || break
      sleep 0.1
    done
    [ "$loaded" -ge "$count" ] || fail "the engine loaded its filter in $loaded of its $count instances"
    ! grep -q "zurocontrol.lv2: \(error\|warning\)" "$work/daemon.log" || fail "the engine did not play as set"
  fi
}
teardown() {
  stop "$player" || true
  stop "$recorder" || true
  stop "$daemon" || true
}

# CPU time of the daemon's threads in ns: "data engine main", its data
# thread (the real-time one), the engine's threads (zc-link, and the
# library's, which PipeWire's own daemon does not have: neither the main nor
# the data thread), the main thread.
threads_ns() { # pid
  local task
  for task in /proc/"$1"/task/*; do
    # The policy, past the name in brackets (which may hold spaces).
    echo "${task##*/} $(sed 's/.*) //' "$task/stat" | awk '{ print $39 }') $(awk '{ print $1 }' "$task/schedstat")"
  done | awk -v main="$1" '{ if ($2 != 0) d += $3; else if ($1 == main) m += $3; else e += $3 }
      END { printf "%.0f %.0f %.0f\n", d, e, m }'
}

# The time of the nodes named in a profile, in us per second played: each
# line is a cycle of QUANTUM frames, four columns of the driver, then eight
# per follower (id, signal, awake, finish, waiting, busy, status, 0), in us.
busy_us() { # profile, node ids...
  local profile=$1
  shift
  awk -F'\t' -v q="$quantum" -v r="$rate" -v ids=" $* " '{
      for (c = 5; c + 5 <= NF; c += 8) if ($c != " " && index(ids, " " $c " ")) busy += $(c + 5)
    } END { printf "%.1f\n", busy / (NR * q / r) }' "$profile"
}
# Their time per cycle, summed over the nodes: "median p99" in us.
cycle_us() { # profile, node ids...
  local profile=$1
  shift
  awk -F'\t' -v ids=" $* " '{
      busy = 0
      for (c = 5; c + 5 <= NF; c += 8) if ($c != " " && index(ids, " " $c " ")) busy += $(c + 5)
      v[n++] = busy
    } END {
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      printf "%d %d\n", v[int(n / 2)], v[int(n * 0.99)] }' "$profile"
}

# The three subjects in one daemon at one quantum, WINDOWS windows: per
# window "copy builtin ours threads daemon", each subject's filter-chains'
# time on the data thread, the engine's own threads', and every thread of
# the daemon, in us per second; then "median p99" of PipeWire's and of the
# engine's filter-chains per cycle, in us.
measure_cpu() { # taps, quantum, count, windows
  local window subject before after profiler
  select_response "$1"
  setup "$1" "$2" "$3" copy builtin ours
  # Each subject's nodes, from one look at the graph.
  declare -A ids
  nodes >"$work/nodes"
  for subject in copy builtin ours; do
    ids[$subject]=$(awk -F'\t' -v p="bench_${subject}_" 'index($2, p) == 1 { print $1 }' "$work/nodes" | xargs)
    [ "$(wc -w <<<"${ids[$subject]}")" = $(($3 * 2)) ] || fail "not every node of $subject is in the graph"
  done
  sleep 2
  for ((window = 0; window < $4; window++)); do
    start "$work/profiler.log" env -C "$work" pw-profiler -o profile.txt
    profiler=$started
    sleep 0.5
    before=$(threads_ns "$daemon")
    sleep "$seconds"
    after=$(threads_ns "$daemon")
    kill -INT "$profiler"
    reap "$profiler" || true
    running "$player" || fail "the noise ended before the window did"
    {
      for subject in copy builtin ours; do busy_us "$work/profile.txt" ${ids[$subject]}; done
      echo "$before $after" | awk -v s="$seconds" '{ printf "%.1f\n%.1f\n", ($5 - $2) / 1e3 / s, ($4 + $5 + $6 - $1 - $2 - $3) / 1e3 / s }'
      for subject in builtin ours; do cycle_us "$work/profile.txt" ${ids[$subject]}; done
    } | xargs
  done
  teardown
}

# Each subject in a daemon of its own with one filter-chain at q 1024,
# playing: "subject resident-kB" lines, the smaps kept as KEEP-subject.
measure_memory() { # taps, keep
  local subject
  select_response "$1"
  declare -A daemon_of player_of recorder_of
  for subject in copy builtin ours; do
    in_daemon "$subject" setup "$1" 1024 1 "$subject"
    daemon_of[$subject]=$daemon player_of[$subject]=$player recorder_of[$subject]=$recorder
  done
  sleep 3
  for subject in copy builtin ours; do
    echo "$subject $(awk '/^VmRSS:/ { print $2 }' "/proc/${daemon_of[$subject]}/status")"
    cp "/proc/${daemon_of[$subject]}/smaps" "$2-$subject"
  done
  for subject in copy builtin ours; do
    daemon=${daemon_of[$subject]} player=${player_of[$subject]} recorder=${recorder_of[$subject]}
    teardown
  done
}

# The median of a list of numbers, and its range: "median min max".
spread() {
  tr ' ' '\n' | awk 'NF { v[n++] = $1 } END {
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.2f %.2f %.2f\n", m, v[0], v[n - 1] }'
}
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

echo "PipeWire $(pipewire --version | awk '/Linked/ { print $NF }'); stereo noise at $rate Hz through a stereo response;"
echo "the three subjects side by side in one daemon, $rounds rounds of $windows windows of $seconds s;"
echo "load averages at the start $(load)"
results=$root/results
for ((round = 0; round < rounds; round++)); do
  for count in $instances; do
    for taps in 4096 65536; do
      for quantum in 256 1024; do
        # Each window on stderr as it comes: filter-chains of each subject,
        # taps, q, round, then the copying, PipeWire's and the engine's
        # filter-chains, the engine's threads, the daemon (us/s), PipeWire's
        # and the engine's cycles (median, p99, us).
        in_daemon cpu measure_cpu "$taps" "$quantum" "$count" "$windows" | sed "s/^/$count $taps $quantum $round /" |
          tee -a "$results" >&2
      done
    done
  done
  echo "  round $((round + 1)) of $rounds done, load $(load)" >&2
done

echo
echo "CPU, the engine / PipeWire's convolver, each less copying: median of the windows [range]."
echo "us of CPU per second for all the filter-chains of a subject (medians); all threads: the"
echo "engine's filter-chains and its own threads (zc-link, the library's); data thread: the"
echo "filter-chains alone."
printf '%6s %6s %5s | %8s %8s %8s %7s %8s | %-20s | %-20s\n' chains taps q copying PipeWire engine threads daemon \
  "all threads" "data thread"
cycles=()
for count in $instances; do
  for taps in 4096 65536; do
    for quantum in 256 1024; do
      values() { # awk expression of a window's figures → one value per window
        awk -v n="$count" -v t="$taps" -v q="$quantum" '$1 == n && $2 == t && $3 == q {
            c = $5; b = $6; o = $7; l = $8; d = $9; bm = $10; b99 = $11; om = $12; o99 = $13; printf "%f ", '"$1"' }' \
          "$results"
      }
      read -r all all_lo all_hi < <(values '(o - c + l) / (b - c)' | spread)
      read -r data data_lo data_hi < <(values '(o - c) / (b - c)' | spread)
      read -r c _ _ < <(values c | spread)
      read -r b _ _ < <(values 'b - c' | spread)
      read -r o _ _ < <(values 'o - c' | spread)
      read -r l _ _ < <(values l | spread)
      read -r d _ _ < <(values d | spread)
      printf '%6d %6d %5d | %8.0f %8.0f %8.0f %7.0f %8.0f | %5.2f [%5.2f–%5.2f] | %5.2f [%5.2f–%5.2f]\n' \
        "$count" "$taps" "$quantum" "$c" "$b" "$o" "$l" "$d" "$all" "$all_lo" "$all_hi" "$data" "$data_lo" "$data_hi"
      read -r bm _ _ < <(values bm | spread)
      read -r b99 _ _ < <(values b99 | spread)
      read -r om _ _ < <(values om | spread)
      read -r o99 _ _ < <(values o99 | spread)
      cycles+=("$(printf '%6d %6d %5d | %8.0f %8.0f | %8.0f %8.0f | %5.2f' "$count" "$taps" "$quantum" "$bm" "$b99" \
        "$om" "$o99" "$(awk -v o="$o99" -v b="$b99" 'BEGIN { print o / b }')")")
    done
  done
done
echo
echo "a cycle of all the filter-chains of a subject on the data thread, copying included (us;"
echo "medians of the windows' median and 99th percentile)"
printf '%6s %6s %5s | %-17s | %-17s | %s\n' chains taps q "PipeWire" "engine" "p99"
printf '%6s %6s %5s | %8s %8s | %8s %8s | %s\n' "" "" "" median p99 median p99 ratio
printf '%s\n' "${cycles[@]}"
echo "load averages at the end $(load)"

echo
echo "resident memory, one filter-chain, each subject in a daemon of its own, q 1024 (MB):"
echo "median of $rounds [range]"
for taps in 4096 65536; do
  for ((round = 0; round < rounds; round++)); do
    measure_memory "$taps" "$root/smaps-$taps" | awk -v t="$taps" -v r="$round" '{ print t, r, $1, $2 }' >>"$root/memory"
  done
  declare -A mb
  for subject in copy builtin ours; do
    mb[$subject]=$(awk -v t="$taps" -v s="$subject" '$1 == t && $3 == s { printf "%f ", $4 / 1024 }' "$root/memory" |
      spread | awk '{ printf "%s [%s–%s]", $1, $2, $3 }')
  done
  read -r ratio ratio_lo ratio_hi < <(awk -v t="$taps" '$1 == t { v[$2, $3] = $4; r[$2] = 1 }
      END { for (k in r) printf "%f ", v[k, "ours"] / v[k, "builtin"] }' "$root/memory" | spread)
  echo "  $taps taps: copying ${mb[copy]}, PipeWire's convolver ${mb[builtin]}, the engine ${mb[ours]};" \
    "ratio $ratio [$ratio_lo–$ratio_hi]"
done
# What a daemon holds for running a filter at all (over copying, at 4,096
# taps) and what more for a response 16 times as long.
median_mb() { # taps, subject
  awk -v t="$1" -v s="$2" '$1 == t && $3 == s { printf "%f ", $4 / 1024 }' "$root/memory" | spread | cut -d ' ' -f 1
}
awk -v c="$(median_mb 4096 copy)" -v b4="$(median_mb 4096 builtin)" -v o4="$(median_mb 4096 ours)" \
  -v b64="$(median_mb 65536 builtin)" -v o64="$(median_mb 65536 ours)" 'BEGIN {
    printf "  over copying at 4096 taps: PipeWire +%.2f MB, the engine +%.2f MB;", b4 - c, o4 - c
    printf " from 4096 to 65536 taps: PipeWire +%.2f MB, the engine +%.2f MB, ratio %.2f\n", b64 - b4, o64 - o4,
      (o64 - o4) / (b64 - b4) }'

# Where the engine's daemon holds more than PipeWire's, mapping by mapping
# (the last round, 4,096 taps): resident kB by file, or by kind of anonymous
# memory (an anonymous mapping of 8 MB is a thread's stack), and how much of
# it is the process's own (private: not mapped by another process).
by_mapping() { # smaps: "name resident private" per name
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
         split($1, a, "-"); name = NF >= 6 ? $6 : "[anon]"; sub(/.*\//, "", name)
         if (name == "[anon]" && $2 ~ /^rw/) {
           # Hex to number by hand: mawk has no strtonum.
           size = 0; for (i = 1; i <= length(a[2]); i++) size = size * 16 + index("0123456789abcdef", substr(a[2], i, 1)) - 1
           start = 0; for (i = 1; i <= length(a[1]); i++) start = start * 16 + index("0123456789abcdef", substr(a[1], i, 1)) - 1
           if (size - start == 8 * 1024 * 1024) name = "[thread stack]"
         }
         rss[name] += 0; own[name] += 0
         next }
       /^Rss:/ { rss[name] += $2 }
       /^Private_(Clean|Dirty):/ { own[name] += $2 }
       END { for (n in rss) print n, rss[n], own[n] }' "$1"
}
totals() { # smaps: "resident proportional private" in MB
  awk '/^Rss:/ { r += $2 } /^Pss:/ { p += $2 } /^Private_(Clean|Dirty):/ { o += $2 }
    END { printf "%.2f %.2f %.2f\n", r / 1024, p / 1024, o / 1024 }' "$1"
}
echo "  where the engine's daemon differs from PipeWire's at 4096 taps (resident kB; differences of 64 kB or more):"
printf '    %-32s %9s %9s %9s %12s\n' mapping PipeWire engine more "more private"
join -a1 -a2 -e 0 -o 0,1.2,1.3,2.2,2.3 <(by_mapping "$root/smaps-4096-builtin" | sort) \
  <(by_mapping "$root/smaps-4096-ours" | sort) |
  awk '{ print $1, $2, $4, $4 - $2, $5 - $3 }' | sort -k4,4nr | awk '{ total += $4; own += $5
      if ($4 >= 64 || $4 <= -64) printf "    %-32s %9d %9d %9d %12d\n", $1, $2, $3, $4, $5 }
    END { printf "    %-32s %9s %9s %9d %12d\n", "all mappings", "", "", total, own }'
read -r b_rss b_pss b_own < <(totals "$root/smaps-4096-builtin")
read -r o_rss o_pss o_own < <(totals "$root/smaps-4096-ours")
awk -v br="$b_rss" -v bp="$b_pss" -v bo="$b_own" -v or="$o_rss" -v op="$o_pss" -v oo="$o_own" 'BEGIN {
  printf "  the two daemons whole (MB, PipeWire / engine, ratio): resident %.2f / %.2f, %.2f;\n", br, or, or / br
  printf "  proportional %.2f / %.2f, %.2f; private %.2f / %.2f, %.2f\n", bp, op, op / bp, bo, oo, oo / bo }'

# Nothing plays any more: the engine's thread (zc-link) must sleep.
echo
select_response 4096
idle() {
  setup 4096 1024 1 ours
  stop "$player" || true
  stop "$recorder" || true
  # While audio ran the worker looked once a second; it finds it gone within
  # two.
  sleep 3
  local task before after
  for task in /proc/"$daemon"/task/*; do [ "$(cat "$task/comm")" != zc-link ] || break; done
  [ "$(cat "$task/comm")" = zc-link ] || fail "no zc-link thread"
  before=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status")
  sleep "$seconds"
  after=$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$task/status")
  stop "$daemon" || true
  awk -v n=$((after - before)) -v s="$seconds" 'BEGIN { printf "idle: the engine'"'"'s thread woke %.1f times per second\n", n / s }'
}
in_daemon idle idle

echo
"$build/bench/zc_engine_bench" "$(awk -v s="$seconds" 'BEGIN { print s / 2 }')"
