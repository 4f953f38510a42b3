#!/usr/bin/env bash
# Packets per second on several queues and cores, as root: two network
# namespaces on a veth pair, UDP from 4096 sources flooding the receiver,
# and in one run, on the same traffic for the same time:
#   kernel    the kernel's own path, no queue rule
#   nft       the kernel's nftables doing the daemon's job: an interval set
#             of the same 10^5 block ranges, and a dynamic set with a 2 s
#             timeout updated from each source
#   bare-N    the bare batched queue loop on N queues, one thread each
#   daemon-N  veskorind on N queues (--queue 0-(N-1)), a block list of 10^5
#             ranges and a rule learning every UDP sender for 2 s
#   spin-N    the same daemon with --queue-spin $SPIN (for N > 1, when SPIN
#             is not 0)
# for N = 1, 2, 4 and 8. Each consumer's processor time (user and system,
# every thread) is read just before it stops. The queue rule balances over the N queues by flow
# hash, with bypass; an nftables chain after it counts and drops what gets
# through. Failed open: what reached the sink that the daemon never saw.
# Writes results.tsv and queues.md to the output folder and prints the table.
#
#   bench/live/queues.sh [output folder]       (default build/live-queues-report)
#   RUNS=2 SECONDS_EACH=8 THREADS=6 QUEUES="1 2 4 8" bench/live/queues.sh
#   SPIN=0 bench/live/queues.sh    leaves out spin-N (default SPIN=50 µs)
#   FANOUT=1 bench/live/queues.sh  the queue rule spreads by CPU
#                                  (--queue-cpu-fanout) instead of by flow
#   PERF=4 bench/live/queues.sh    also profiles the daemon on 4 queues for 3 s
#                                  under the flood (perf-daemon-4.txt)
#   SOAK=600 QUEUES=8 bench/live/queues.sh
#                                  only the daemon, on 8 queues, under the flood
#                                  for 600 s, its resident memory read every
#                                  10 s (rss-daemon-8.tsv, soak.md)
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/live-queues-report}
runs=${RUNS:-2}
seconds=${SECONDS_EACH:-8}
threads=${THREADS:-6}
queue_counts=${QUEUES:-1 2 4 8}
spin=${SPIN:-50}
sources=4096
ranges=100000

script=bench/live/queues.sh
needs="network namespaces, iptables, the kernel's packet queue"
tag=vkq$$
targets="veskorind veskorin_live_generator veskorin_live_accept_threads"
. bench/live/flood_bench.sh
daemon=$build/daemon/veskorind
generator=$build/bench/live/veskorin_live_generator
accept=$build/bench/live/veskorin_live_accept_threads

# The rules, and the block list (block_ranges) as control lines and as
# the nftables set of the same job.
cat >"$work/rules.txt" <<'EOF'
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2
COMMIT
EOF
block_ranges control >"$work/control.txt"
{
  echo "table ip anchor {"
  echo "  set blocked { type ipv4_addr; flags interval; elements = {"
  block_ranges nft
  echo "  } }"
  echo "  set recent { type ipv4_addr; flags dynamic,timeout; timeout 2s; size 65536; }"
  echo "  chain input {"
  echo "    type filter hook input priority 0;"
  echo "    udp dport 9 ip saddr @blocked drop"
  echo "    udp dport 9 update @recent { ip saddr }"
  echo "  }"
  echo "}"
} >"$work/anchor.nft"

bound() { # bound N: queues 0 to N-1 are bound
  in_receiver awk -v n="$1" '$1 < n { c++ } END { exit c != n }' /proc/net/netfilter/nfnetlink_queue
}
json() { sed -n "s/.*\"$2\": \([0-9.]*\).*/\1/p" <<<"$1"; }
queue_rule() { # queue_rule N
  if [ "$1" = 1 ]; then
    echo "INPUT -p udp --dport 9 -j NFQUEUE --queue-num 0 --queue-bypass"
  else
    echo "INPUT -p udp --dport 9 -j NFQUEUE --queue-balance 0:$(($1 - 1)) --queue-bypass${FANOUT:+ --queue-cpu-fanout}"
  fi
}

# One measurement of configuration $2 in run $1; appends to results.tsv:
# run, configuration, queues, packets seen, seconds, packets per second
# reaching the sink or seen, sent, sunk, failed open, timer lag, the
# consumer's processor seconds.
measure() {
  local run=$1 config=$2 n=${2##*-} rule="" through="" lag="-" cpu=0 spin_option=()
  [ "$n" = "$config" ] && n=0
  if [ "$n" != 0 ]; then
    rule=$(queue_rule "$n")
    in_receiver iptables -w -A $rule
    case $config in
    bare-*) ip netns exec "$receiver" "$accept" --queues "$n" >"$work/consumer.log" 2>&1 & ;;
    daemon-* | spin-*)
      [ "${config%%-*}" = spin ] && spin_option=(--queue-spin "$spin")
      ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
        --runtime-dir "$work/run" --queue "0-$((n - 1))" "${spin_option[@]}" \
        2>"$work/consumer.log" >/dev/null &
      ;;
    esac
    consumer=$!
    for _ in $(seq 300); do
      bound "$n" && break
      sleep 0.1
    done
    bound "$n" || { echo "$config did not bind its queues" >&2; cat "$work/consumer.log" >&2; exit 1; }
  elif [ "$config" = nft ]; then
    in_receiver nft -f "$work/anchor.nft"
  fi
  local before report after profiler=""
  if [ -n "${PERF:-}" ] && [ "$config" = "daemon-${PERF}" ]; then
    (sleep 2 && perf record -q -F 499 -g -p "$consumer" -o "$out/perf-$config.data" -- sleep 3 \
      >/dev/null 2>&1) &
    profiler=$!
  fi
  local sampler=""
  if [ -n "${SOAK:-}" ]; then
    sample_rss "$consumer" "$out/rss-$config.tsv" &
    sampler=$!
  fi
  local cpu_before=0
  [ -n "$consumer" ] && cpu_before=$(processor_seconds "$consumer")
  before=$(sunk)
  report=$(in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.128.0.0 --sources $sources \
    --count 1000000000 --seconds "$seconds" --threads "$threads")
  sleep 0.5
  after=$(sunk)
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
  fi
  if [ -n "$profiler" ]; then
    wait "$profiler" || true
    perf report -i "$out/perf-$config.data" --no-children --sort dso,sym --stdio 2>/dev/null |
      grep -v '^$' | head -60 >"$out/perf-$config.txt" || true
  fi
  if [ -n "$consumer" ]; then
    cpu=$(awk -v a="$cpu_before" -v b="$(processor_seconds "$consumer")" 'BEGIN { print b - a }')
    kill -TERM "$consumer"
    wait "$consumer" || { echo "$config failed" >&2; cat "$work/consumer.log" >&2; exit 1; }
    consumer=""
  fi
  [ -n "$rule" ] && in_receiver iptables -w -D $rule
  [ "$config" = nft ] && in_receiver nft delete table ip anchor
  case $config in
  bare-*) through=$(json "$(cat "$work/consumer.log")" packets) ;;
  daemon-* | spin-*)
    through=$(sed -n 's/.*queue [0-9]*: \([0-9]*\) packets.*/\1/p' "$work/consumer.log" |
      awk '{ s += $1 } END { print s }')
    lag=$(sed -n 's/.*timer lag: p50 \([0-9]*\) ticks, p99 \([0-9]*\) ticks, max \([0-9]*\) ticks over \([0-9]*\) .*/\1 \2 \3 \4/p' \
      "$work/consumer.log")
    ;;
  *) through=$((after - before)) ;;
  esac
  local elapsed sent
  elapsed=$(json "$report" seconds)
  sent=$(json "$report" sent)
  printf '%s\t%s\t%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%s\t%s\n' "$run" "$config" "$n" "$through" "$elapsed" \
    "$(awk -v p="$through" -v s="$elapsed" 'BEGIN { print p / s }')" "$sent" "$((after - before))" \
    "$([ "$n" = 0 ] && echo 0 || echo $((after - before - through)))" "$lag" "$cpu" >>"$out/results.tsv"
}

# The user and system seconds of process $1 and all its threads so far.
processor_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / tick }' "/proc/$1/stat"
}

# Seconds and resident kilobytes of process $1, every 10 s, into $2.
sample_rss() {
  local start=$SECONDS
  printf 'seconds\trss_kb\n' >"$2"
  while [ -e "/proc/$1/status" ]; do
    printf '%s\t%s\n' $((SECONDS - start)) "$(awk '/^VmRSS/ { print $2 }' "/proc/$1/status")" >>"$2"
    sleep 10
  done
}

if [ -n "${SOAK:-}" ]; then
  seconds=$SOAK
  printf 'run\tconfig\tqueues\tpackets\tseconds\tpps\tsent\tsunk\tfailed_open\ttimer_lag\tcpu_seconds\n' >"$out/results.tsv"
  for n in $queue_counts; do
    measure 1 "daemon-$n"
    awk -F'\t' -v n="$n" 'NR == 2 { first = $2 } NR > 1 { last = $2; if ($2 > max) max = $2; if (NR == 8) settled = $2 }
      END { printf "daemon on %d queues: RSS %d kB at start, %d kB after a minute, %d kB at the end, %d kB at most\n", n, first, settled, last, max }' \
      "$out/rss-daemon-$n.tsv" | tee -a "$out/soak.md"
  done
  column -t "$out/results.tsv" | tee -a "$out/soak.md"
  exit 0
fi

printf 'run\tconfig\tqueues\tpackets\tseconds\tpps\tsent\tsunk\tfailed_open\ttimer_lag\tcpu_seconds\n' >"$out/results.tsv"
for run in $(seq "$runs"); do
  measure "$run" kernel
  measure "$run" nft
  for n in $queue_counts; do
    measure "$run" "bare-$n"
    measure "$run" "daemon-$n"
    if [ "$spin" != 0 ] && [ "$n" -gt 1 ]; then measure "$run" "spin-$n"; fi
  done
done

# The table: per run and queue count, packets a second of the bare loop and
# of the daemon, the daemon's share failed open (of what reached the sink),
# its ratios to the bare loop, to its own single queue and to nftables, and
# its timer lag (p50 p99 max ticks over the timer ticks it saw).
awk -F'\t' -v runs="$runs" -v counts="$queue_counts" -v cores="$(nproc)" '
  NR > 1 { pps[$1, $2] = $6; fo[$1, $2] = $9; sunk[$1, $2] = $8; lag[$1, $2] = $10 }
  END {
    n = split(counts, q, " ")
    printf "%d cores; kernel path and nftables in packets a second, per run:\n\n", cores
    for (r = 1; r <= runs; r++)
      printf "run %d: kernel %.0f, nft %.0f\n", r, pps[r, "kernel"], pps[r, "nft"]
    print ""
    print "| run | queues | bare | daemon | failed open | daemon/bare | daemon/1 queue | daemon/nft | timer lag p50 p99 max (ticks), over N ticks |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (r = 1; r <= runs; r++)
      for (i = 1; i <= n; i++) {
        d = "daemon-" q[i]; b = "bare-" q[i]
        split(lag[r, d], l, " ")
        printf "| %d | %d | %.0f | %.0f | %.1f %% (%d) | %.2f | %.2f | %.2f | %s %s %s, over %s |\n", r, q[i],
          pps[r, b], pps[r, d], sunk[r, d] ? 100 * fo[r, d] / sunk[r, d] : 0, fo[r, d],
          pps[r, d] / pps[r, b], pps[r, d] / pps[r, "daemon-" q[1]], pps[r, d] / pps[r, "nft"],
          l[1], l[2], l[3], l[4]
      }
  }' "$out/results.tsv" | tee "$out/queues.md"

# The spin's price: per run and queue count, packets a second and the
# consumer's processor time a packet (µs) of the bare loop, the daemon and
# the spinning daemon.
if [ "$spin" != 0 ]; then
  awk -F'\t' -v runs="$runs" -v counts="$queue_counts" -v spin="$spin" '
    NR > 1 { pps[$1, $2] = $6; cpu[$1, $2] = $4 ? 1e6 * $11 / $4 : 0; fo[$1, $2] = $9 }
    END {
      n = split(counts, q, " ")
      printf "\n--queue-spin %d: packets a second, processor time a packet (µs), failed open (packets)\n\n", spin
      print "| run | queues | bare | daemon | daemon, spinning | spinning/daemon | bare µs | daemon µs | spinning µs | failed open, daemon | failed open, spinning |"
      print "|---|---|---|---|---|---|---|---|---|---|---|"
      for (r = 1; r <= runs; r++)
        for (i = 1; i <= n; i++) {
          if (q[i] < 2) continue
          b = "bare-" q[i]; d = "daemon-" q[i]; s = "spin-" q[i]
          printf "| %d | %d | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %d | %d |\n", r, q[i], pps[r, b],
            pps[r, d], pps[r, s], pps[r, d] ? pps[r, s] / pps[r, d] : 0, cpu[r, b], cpu[r, d], cpu[r, s],
            fo[r, d], fo[r, s]
        }
    }' "$out/results.tsv" | tee -a "$out/queues.md"
fi
