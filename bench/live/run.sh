#!/usr/bin/env bash
# Packets per second on live traffic, as root: two network namespaces on a
# veth pair, UDP from many sources flooding the receiver, and in one run,
# on the same traffic for the same time:
#   kernel  the kernel's own path, no queue rule
#   none    a bare queue loop accepting everything, one packet per read and
#           one verdict per system call
#   reads   the same with many packets per read, one verdict per system call
#   full    the same with batched reads and batched verdicts (the daemon's way)
#   daemon  veskorind, a 1-rule chain over a block list of 10^5 ranges
#   timers  veskorind as above with a second rule learning UDP senders for a
#           second, and beside the flood a trickle of 20 new senders a
#           second: a notification timer each second and the sweep's every
#           ten, whose lag under the flood the daemon reports at its stop
# Every queue configuration uses one NFQUEUE rule with bypass on INPUT; an
# nftables chain after it counts and drops what gets through. Writes
# results.tsv and ratios.md to the output folder and prints the table.
#
#   bench/live/run.sh [output folder]        (default build/live-bench-report)
#   RUNS=3 SECONDS_EACH=12 TIMER_SECONDS=30 THREADS=6 bench/live/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/live-bench-report}
runs=${RUNS:-3}
seconds=${SECONDS_EACH:-12}
timer_seconds=${TIMER_SECONDS:-30}
threads=${THREADS:-6}
sources=4096
ranges=100000

script=bench/live/run.sh
needs="network namespaces, iptables, the kernel's packet queue"
tag=vkb$$
targets="veskorind veskorin_live_generator veskorin_live_accept"
. bench/live/flood_bench.sh
daemon=$build/daemon/veskorind
generator=$build/bench/live/veskorin_live_generator
accept=$build/bench/live/veskorin_live_accept
queue_rule="INPUT -p udp --dport 9 -j NFQUEUE --queue-num 0 --queue-bypass"

# The daemon's rule set: one rule, a block list of 10^5 ranges of four
# addresses in 172.16.0.0/12, none of which the generator's sources
# (10.128.0.0/20) fall in, so everything is accepted as the loops accept it.
cat >"$work/rules.txt" <<'EOF'
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
COMMIT
EOF
{
  sed '/^COMMIT/d' "$work/rules.txt"
  echo "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 1"
  echo COMMIT
} >"$work/timer-rules.txt"
awk -v n=$ranges 'BEGIN {
  for (i = 0; i < n; i++) {
    low = 2886729728 + i * 8  # 172.16.0.0 + 8i
    printf "add 2 %d.%d.%d.%d-%d.%d.%d.%d\n",
      int(low / 16777216), int(low / 65536) % 256, int(low / 256) % 256, low % 256,
      int(low / 16777216), int(low / 65536) % 256, int(low / 256) % 256, low % 256 + 3
  }
}' >"$work/control.txt"

queue_bound() { in_receiver awk '$1 == 0 { found = 1 } END { exit !found }' /proc/net/netfilter/nfnetlink_queue; }
json() { sed -n "s/.*\"$2\": \([0-9.]*\).*/\1/p" <<<"$1"; }

# Starts the consumer of configuration $1 in the receiver, in the background.
start_consumer() {
  case $1 in
  kernel) return ;;
  daemon | timers)
    local rules=$work/rules.txt
    [ "$1" = timers ] && rules=$work/timer-rules.txt
    ip netns exec "$receiver" "$daemon" --rules "$rules" --control "$work/control.txt" \
      --runtime-dir "$work/run" --queue 0 2>"$work/consumer.log" >/dev/null &
    ;;
  *) ip netns exec "$receiver" "$accept" --queue 0 --batching "$1" >"$work/consumer.log" 2>&1 & ;;
  esac
  consumer=$!
  for _ in $(seq 300); do
    queue_bound && return
    sleep 0.1
  done
  echo "bench/live/run.sh: $1 did not bind queue 0" >&2
  cat "$work/consumer.log" >&2
  exit 1
}

# Stops the consumer; sets `through` to the packets it saw.
stop_consumer() {
  through=""
  [ "$1" = kernel ] && return
  kill -TERM "$consumer"
  wait "$consumer" || { echo "bench/live/run.sh: $1 failed" >&2; cat "$work/consumer.log" >&2; exit 1; }
  consumer=""
  if [ "$1" = daemon ] || [ "$1" = timers ]; then
    through=$(sed -n 's/.*queue 0: \([0-9]*\) packets.*/\1/p' "$work/consumer.log")
  else
    through=$(json "$(cat "$work/consumer.log")" packets)
  fi
}

# One measurement: configuration $2 in run $1. Appends a line to results.tsv:
# run, configuration, packets through, seconds, packets per second, sent,
# reached the sink, timer lag (p50 p99 max samples) for the daemon.
measure() {
  local run=$1 config=$2
  if [ "$config" = kernel ]; then
    in_receiver iptables -w -D $queue_rule 2>/dev/null || true
  else
    in_receiver iptables -w -C $queue_rule 2>/dev/null || in_receiver iptables -w -A $queue_rule
  fi
  start_consumer "$config"
  local before sent report after lag="-" duration=$seconds trickle=""
  if [ "$config" = timers ]; then
    duration=$timer_seconds
    in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.200.0.0 --sources 65536 \
      --rate 20 --seconds "$duration" --threads 1 >/dev/null &
    trickle=$!
  fi
  before=$(sunk)
  report=$(in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.128.0.0 --sources $sources \
    --count 1000000000 --seconds "$duration" --threads "$threads")
  [ -n "$trickle" ] && wait "$trickle"
  sleep 0.5
  stop_consumer "$config"
  after=$(sunk)
  [ "$config" = kernel ] && through=$((after - before))
  if [ "$config" = daemon ] || [ "$config" = timers ]; then
    lag=$(sed -n 's/.*timer lag: p50 \([0-9]*\) ticks, p99 \([0-9]*\) ticks, max \([0-9]*\) ticks over \([0-9]*\) .*/\1 \2 \3 \4/p' \
      "$work/consumer.log")
  fi
  local elapsed
  elapsed=$(json "$report" seconds)
  sent=$(json "$report" sent)
  printf '%s\t%s\t%s\t%s\t%.0f\t%s\t%s\t%s\n' "$run" "$config" "$through" "$elapsed" \
    "$(awk -v p="$through" -v s="$elapsed" 'BEGIN { print p / s }')" "$sent" \
    "$((after - before))" "$lag" >>"$out/results.tsv"
}

printf 'run\tconfig\tpackets\tseconds\tpps\tsent\tsunk\ttimer_lag\n' >"$out/results.tsv"
for run in $(seq "$runs"); do
  for config in kernel none reads full daemon timers; do
    measure "$run" "$config"
  done
done

# The table: per run, each configuration's packets per second, the ratios
# and the daemon's timer lag in ticks (p50 p99 max, and the number of timer
# ticks it saw).
awk -F'\t' -v runs="$runs" '
  NR > 1 { pps[$1, $2] = $5; sent[$1, $2] = $6 / $4; lag[$1, $2] = $8 }
  END {
    print "| run | kernel | none | reads | full | daemon | full/none | full/reads | daemon/full | timers: pps | timer lag p50 p99 max (ticks) |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (r = 1; r <= runs; r++)
      printf "| %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.0f | %s |\n", r,
        pps[r, "kernel"], pps[r, "none"], pps[r, "reads"], pps[r, "full"], pps[r, "daemon"],
        pps[r, "full"] / pps[r, "none"], pps[r, "full"] / pps[r, "reads"],
        pps[r, "daemon"] / pps[r, "full"], pps[r, "timers"], lag[r, "timers"]
    print ""
    print "Timer lag of the daemon run (p50 p99 max ticks, timer ticks):"
    for (r = 1; r <= runs; r++)
      printf "run %d: %s\n", r, lag[r, "daemon"]
    print ""
    print "Offered load (datagrams sent per second):"
    for (r = 1; r <= runs; r++)
      printf "run %d: kernel %.0f, none %.0f, reads %.0f, full %.0f, daemon %.0f, timers %.0f\n", r,
        sent[r, "kernel"], sent[r, "none"], sent[r, "reads"], sent[r, "full"], sent[r, "daemon"],
        sent[r, "timers"]
  }' "$out/results.tsv" | tee "$out/ratios.md"
