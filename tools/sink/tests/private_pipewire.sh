# SPDX-License-Identifier: MIT
# Sourced by the engine's, the sink's and the settings app's tests on
# PipeWire, and by the engine's benchmark: a private headless PipeWire daemon
# in a fresh folder (its own XDG_RUNTIME_DIR, registry store and config;
# drop-ins go in $work/config/daemon.conf.d), and the helpers that find,
# show and link nodes on it. Every process started through `start` or
# `start_daemon` is stopped by its id when the shell exits.
#
# After sourcing: $work, $rate, $quantum; start, reap, stop, fail,
# start_daemon [wireplumber], node_id, own_node, node_gone, show_ports,
# link, link_port, unlink_pair, null_sink, systemctl_standin. start_daemon reads
# $rate, $quantum, and $min_quantum and $max_quantum (both $quantum unless
# set) when it is called.
set -euo pipefail
rate=${rate:-48000} quantum=${quantum:-1024}
work=$(mktemp -d)
pids=()
# Whether the process runs: not gone, and not a child that ended and waits
# to be collected.
running() { # pid
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Processes started for us by another (the stand-in for systemctl) write
# their ids to $work/pids.
cleanup() {
  local pid all=() i
  if [ -f "$work/pids" ]; then
    while read -r pid; do all+=("$pid"); done <"$work/pids"
  fi
  all+=("${pids[@]}")
  for pid in "${all[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Whatever does not go within five seconds is killed.
  for pid in "${all[@]}"; do
    for ((i = 0; i < 250; i++)); do running "$pid" || break; sleep 0.02; done
    ! running "$pid" || kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# start LOG COMMAND...: runs it in the background; its pid is in $started.
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}
# Waits for a process of ours, which is then no longer to be stopped.
reap() { # pid
  local pid rc=0 kept=()
  wait "$1" || rc=$?
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
  return $rc
}
stop() { # pid: TERM, then its status; KILL and failure when it is not gone within 10 s
  local i
  kill -TERM "$1" 2>/dev/null || true
  for ((i = 0; i < 500; i++)); do running "$1" || break; sleep 0.02; done
  if running "$1"; then
    echo "process $1 did not stop within 10 s" >&2
    kill -KILL "$1" 2>/dev/null || true
    reap "$1" || true
    return 1
  fi
  reap "$1"
}
fail() {
  local log
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] || continue
    echo "-- $(basename "$log"):" >&2
    tail -n 40 "$log" >&2
  done
  exit 1
}

mkdir -m 700 "$work/run" "$work/registry" "$work/cwd"
mkdir -p "$work/config/daemon.conf.d"
export XDG_RUNTIME_DIR=$work/run PIPEWIRE_RUNTIME_DIR=$work/run ZC_REGISTRY_DIR=$work/registry
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME DBUS_SESSION_BUS_ADDRESS || true

# A forced quantum (a VM's overrides would force another), which the
# "settings" metadata may change while playing within $min_quantum to
# $max_quantum; the modules a client needs when no session manager runs
# (without access clients hang); a dummy driver to clock the graph; and the
# "default" metadata, which the daemon holds unless a session manager is to.
start_daemon() { # [wireplumber]: leave the "default" metadata to the session manager
  local metadata='    { factory = metadata args = { metadata.name = default } }'
  [ "${1:-}" != wireplumber ] || metadata=
  cat >"$work/config/daemon.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.quantum = $quantum
    default.clock.min-quantum = ${min_quantum:-$quantum}
    default.clock.max-quantum = ${max_quantum:-$quantum}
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
$metadata
]
CONF
  (cd "$work/cwd" && PIPEWIRE_CONFIG_DIR=$work/config exec pipewire -c daemon.conf) >"$work/daemon.log" 2>&1 &
  daemon=$!
  pids+=("$daemon")
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$work/run/pipewire-0" ] && return 0
    kill -0 "$daemon" 2>/dev/null || fail "the daemon did not start"
    sleep 0.05
  done
  fail "the daemon did not start"
}

# pw-dump's nodes as "id<TAB>node.name" lines.
nodes() {
  pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for o in json.load(sys.stdin):
    if o.get("type", "").endswith(":Node"):
        print("%s\t%s" % (o["id"], (o.get("info") or {}).get("props", {}).get("node.name", "")))' || true
}
node_id() { # name: its id, waited for
  local i id
  for ((i = 0; i < 100; i++)); do
    id=$(nodes | awk -F'\t' -v n="$1" '$2 == n { print $1; exit }')
    [ -z "$id" ] || { echo "$id"; return; }
    sleep 0.1
  done
  fail "no node $1"
}
# Any client may name a node: the one of a name that a process's client
# owns, as "id serial", waited for.
own_node() { # name, pid
  local i found
  for ((i = 0; i < 100; i++)); do
    found=$(pw-dump 2>/dev/null | /usr/bin/python3 -c '
import json, sys
objects = json.load(sys.stdin)
clients = {o["id"] for o in objects if o.get("type", "").endswith(":Client")
           and str((o.get("info") or {}).get("props", {}).get("pipewire.sec.pid")) == sys.argv[2]}
for o in objects:
    props = (o.get("info") or {}).get("props", {})
    if o.get("type", "").endswith(":Node") and props.get("node.name") == sys.argv[1] and props.get("client.id") in clients:
        print(o["id"], props["object.serial"]); break' "$1" "$2" || true)
    [ -z "$found" ] || { echo "$found"; return; }
    sleep 0.1
  done
  fail "no node $1 of process $2"
}
node_gone() { # name: true once no node has it
  local i
  for ((i = 0; i < 50; i++)); do
    nodes | awk -F'\t' -v n="$1" '$2 == n { found = 1 } END { exit !found }' || return 0
    sleep 0.1
  done
  return 1
}
# Without a session manager a stream shows no ports until told to: planar
# float, a port per channel.
show_ports() { # node name, direction of its ports[, positions ('"FL", "FR"')]
  local positions=${3:-'"FL", "FR"'} channels
  channels=$(($(tr -cd ',' <<<"$positions" | wc -c) + 1))
  local format='"format": { "mediaType": "audio", "mediaSubtype": "raw", "format": "F32P", "rate": '$rate',
    "channels": '$channels', "position": [ '$positions' ] }'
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
link() { # from node, its port prefix, to node, its port prefix: both channels
  local side
  for side in FL FR; do link_port "$1:$2_$side" "$3:$4_$side"; done
}
unlink_pair() { # from node, its port prefix, to node, its port prefix
  local side
  for side in FL FR; do pw-link -d "$1:$2_$side" "$3:$4_$side" || fail "cannot unlink $1:$2_$side"; done
}
# A null sink standing for an output device.
null_sink() { # node.name, description
  pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = \"$1\"
    node.description = \"$2\" media.class = Audio/Sink object.linger = true audio.position = [ FL FR ]
    monitor.channel-volumes = true }" >/dev/null || fail "cannot make the null sink $1"
  show_ports "$1" Input
}

# A stand-in for systemctl that runs $sink_program (with --zcctl $zcctl,
# LV2_PATH=$lv2_dir unless STANDIN_LV2_PATH says otherwise) as the unit,
# for zcctl sink on/off; its output goes to $work/sink.log.
systemctl_standin() {
  cat >"$work/systemctl" <<STANDIN
#!/usr/bin/env bash
# systemctl --user enable|disable --now UNIT, is-active UNIT, is-enabled UNIT
[ "\$1" = --user ] && shift
unit=$work/unit
alive() { [ -f \$unit.pid ] && kill -0 "\$(cat \$unit.pid)" 2>/dev/null; }
case \$1 in
  enable)
    echo enabled >\$unit.enabled
    alive && exit 0
    LV2_PATH=\${STANDIN_LV2_PATH:-$lv2_dir} "$sink_program" --zcctl "$zcctl" >>"$work/sink.log" 2>&1 &
    echo \$! >\$unit.pid
    echo \$! >>"$work/pids" ;;
  disable)
    echo disabled >\$unit.enabled
    if alive; then
      # As systemd would: TERM, and KILL when it is not gone in time.
      kill -TERM "\$(cat \$unit.pid)"
      for ((i = 0; i < 500; i++)); do alive || exit 0; sleep 0.02; done
      echo "the sink did not stop within 10 s" >&2
      kill -KILL "\$(cat \$unit.pid)"
      exit 1
    fi ;;
  is-active) alive && echo active || { echo inactive; exit 3; } ;;
  is-enabled) cat \$unit.enabled 2>/dev/null || { echo disabled; exit 1; } ;;
  *) exit 1 ;;
esac
STANDIN
  chmod +x "$work/systemctl"
  export ZCCTL_SYSTEMCTL=$work/systemctl
}
