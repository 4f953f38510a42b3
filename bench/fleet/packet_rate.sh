#!/usr/bin/env bash
# The daemon's packet rate with its bridge attached, against the same daemon
# alone, under the live benchmark's load (bench/live/run.sh): two network
# namespaces on a veth pair, a UDP flood from 4096 sources and a trickle of
# 20 new senders a second, every packet through veskorind's queue; the
# daemon's rules learn every UDP sender for a second, so that its
# notifications flow. In each run, on the same traffic for the same time:
#   alone    veskorind
#   bridged  veskorind with veskorin-bridge attached (one JetStream server
#            on loopback), relaying every learned and expired address
# Writes results.tsv and prints the ratio of each run.
#
#   bench/fleet/packet_rate.sh [output folder]   (default build/fleet-bench-report)
#   RUNS=3 SECONDS_EACH=12 THREADS=6 bench/fleet/packet_rate.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/fleet-bench-report}
runs=${RUNS:-3}
seconds=${SECONDS_EACH:-12}
threads=${THREADS:-6}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/fleet/packet_rate.sh: needs root (network namespaces, the kernel's packet queue)" >&2
  exit 1
fi

build=build/release
cmake --preset release >/dev/null
cmake --build "$build" -j 6 --target veskorind veskorin-bridge veskorin_live_generator >/dev/null
daemon=$build/daemon/veskorind
bridge=$build/bridge/veskorin-bridge
generator=$build/bench/live/veskorin_live_generator

mkdir -p "$out"
work=$(mktemp -d)
tag=vkf$$
. bench/live/flood_pair.sh
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  remove_flood_pair
  rm -rf "$work"
}
trap cleanup EXIT

make_flood_pair
in_receiver iptables -w -A INPUT -p udp --dport 9 -j NFQUEUE --queue-num 0 --queue-bypass

cat >"$work/rules.txt" <<'RULES'
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 1
COMMIT
RULES
: >"$work/control.txt"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nats-server -js -a 127.0.0.1 -p "$port" -sd "$work/nats" >"$work/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

queue_bound() { in_receiver awk '$1 == 0 { found = 1 } END { exit !found }' /proc/net/netfilter/nfnetlink_queue; }

# One measurement of configuration $2 in run $1; appends run, configuration,
# packets through the daemon, packets per second, events the bridge
# published.
measure() {
  local run=$1 config=$2 daemon_pid bridge_pid="" published="-"
  rm -rf "$work/run"
  ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
    --runtime-dir "$work/run" --queue 0 2>"$work/daemon.log" >/dev/null &
  daemon_pid=$!
  for _ in $(seq 300); do queue_bound && [ -S "$work/run/status" ] && break; sleep 0.1; done
  if [ "$config" = bridged ]; then
    "$bridge" --server "nats://127.0.0.1:$port" --router bench --lists 2 \
      --runtime-dir "$work/run" 2>"$work/bridge.log" &
    bridge_pid=$!
    for _ in $(seq 100); do grep -q "reconciled" "$work/bridge.log" && break; sleep 0.1; done
  fi
  in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.200.0.0 --sources 65536 \
    --rate 20 --seconds "$seconds" --threads 1 >/dev/null &
  local trickle=$!
  local report
  report=$(in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.128.0.0 --sources 4096 \
    --count 1000000000 --seconds "$seconds" --threads "$threads")
  wait "$trickle"
  sleep 1.5
  if [ -n "$bridge_pid" ]; then
    kill -TERM "$bridge_pid"
    wait "$bridge_pid" || true
    published=$(sed -n 's/.*, \([0-9]*\) events published.*/\1/p' "$work/bridge.log")
  fi
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { echo "bench/fleet/packet_rate.sh: veskorind failed" >&2; cat "$work/daemon.log" >&2; exit 1; }
  local through elapsed
  through=$(sed -n 's/.*queue 0: \([0-9]*\) packets.*/\1/p' "$work/daemon.log")
  elapsed=$(sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p' <<<"$report")
  printf '%s\t%s\t%s\t%.0f\t%s\n' "$run" "$config" "$through" \
    "$(awk -v p="$through" -v s="$elapsed" 'BEGIN { print p / s }')" "$published" >>"$out/packet_rate.tsv"
}

printf 'run\tconfig\tpackets\tpps\tevents_published\n' >"$out/packet_rate.tsv"
for run in $(seq "$runs"); do
  for config in alone bridged; do
    measure "$run" "$config"
  done
done
awk -F'\t' -v runs="$runs" '
  NR > 1 { pps[$1, $2] = $4; events[$1, $2] = $5 }
  END {
    print "| run | alone pps | bridged pps | bridged/alone | events published |"
    print "|---|---|---|---|---|"
    for (r = 1; r <= runs; r++)
      printf "| %d | %.0f | %.0f | %.3f | %s |\n", r, pps[r, "alone"], pps[r, "bridged"],
        pps[r, "bridged"] / pps[r, "alone"], events[r, "bridged"]
  }' "$out/packet_rate.tsv" | tee "$out/packet_rate.md"
