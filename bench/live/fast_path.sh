#!/usr/bin/env bash
# The fast path on live traffic, as root: two network namespaces on a veth
# pair, UDP from 4096 sources flooding the receiver, and in each round, on
# the same traffic for the same time, interleaved:
#   kernel   the kernel's own path, no queue rule
#   nft      nftables doing the daemon's job: an interval set of the block
#            ranges and a dynamic set with a 2 s timeout
#   daemon   veskorind on 4 queues (--queue-cpu-fanout), a block list of
#            10^5 ranges and a rule learning every UDP sender for 2 s
#   fast     the same daemon with --fast-path at the receiving veth
# Both daemon configurations take the same queue rule, in PREROUTING and
# skipping the fast path's mark. Three floods:
#   blocked  90 % of the datagrams from sources on the block list
#   learned  no source blocked: every datagram renews a learned source
#   first    no source blocked and none seen before: 2^22 sources, more
#            than a round sends, so every datagram is learned by the module
# Writes results.tsv and fast_path.md to the output folder and prints the
# table: packets a second the senders got out (veth delivers in the
# sender's context, so this is the receiver's rate), the share that reached
# the daemon, what failed open, the processor time a packet (all cores,
# from /proc/stat) and the load average before each measurement.
#
#   bench/live/fast_path.sh [output folder]    (default build/live-fast-path-report)
#   RUNS=3 SECONDS_EACH=6 THREADS=6 QUEUES=4 bench/live/fast_path.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/live-fast-path-report}
runs=${RUNS:-3}
seconds=${SECONDS_EACH:-6}
threads=${THREADS:-6}
queues=${QUEUES:-4}
ranges=100000
mark=0x40000000

script=bench/live/fast_path.sh
needs="network namespaces, iptables, BPF, the kernel's packet queue"
tag=vkp$$
targets="veskorind veskorin veskorin_live_generator"
. bench/live/flood_bench.sh
daemon=$build/daemon/veskorind
veskorin=$build/tools/veskorin
generator=$build/bench/live/veskorin_live_generator

cat >"$work/rules.txt" <<'EOF2'
*filter
:INPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2
COMMIT
EOF2
# The block list (block_ranges), and for the blocked flood 90 % of its
# sources (10.128.0.0 to 10.128.14.101, 3686 of 4096).
flood_block="10.128.0.0-10.128.14.101"
sources_of() { [ "$1" = first ] && echo 4194304 || echo 4096; }
for flood in blocked learned first; do
  block_ranges control >"$work/control-$flood.txt"
  [ $flood = blocked ] && echo "add 2 $flood_block" >>"$work/control-$flood.txt"
  {
    echo "table ip anchor {"
    echo "  set blocked { type ipv4_addr; flags interval; elements = {"
    block_ranges nft
    [ $flood = blocked ] && echo "$flood_block,"
    echo "  } }"
    echo "  set recent { type ipv4_addr; flags dynamic,timeout; timeout 2s; size $(sources_of $flood); }"
    echo "  chain input {"
    echo "    type filter hook input priority 0;"
    echo "    udp dport 9 ip saddr @blocked drop"
    echo "    udp dport 9 update @recent { ip saddr }"
    echo "  }"
    echo "}"
  } >"$work/anchor-$flood.nft"
done

queue_rule="PREROUTING -p udp --dport 9 -m mark ! --mark $mark/$mark -j NFQUEUE --queue-balance 0:$((queues - 1)) --queue-cpu-fanout --queue-bypass"
bound() {
  in_receiver awk -v n="$queues" '$1 < n { c++ } END { exit c != n }' /proc/net/netfilter/nfnetlink_queue
}
json() { sed -n "s/.*\"$2\": \([0-9.]*\).*/\1/p" <<<"$1"; }
busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; } # user nice system irq softirq, in ticks

# One measurement of configuration $3 on flood $2 in run $1; appends to
# results.tsv: run, flood, configuration, sent, seconds, packets a second
# sent, sunk, queued (what the daemon saw), failed open, processor
# nanoseconds a packet, load average.
measure() {
  local run=$1 flood=$2 config=$3 load queued=0 accepted=0
  load=$(cut -d' ' -f1 /proc/loadavg)
  case $config in
  daemon | fast)
    in_receiver iptables -w -t mangle -A $queue_rule
    local extra=()
    [ $config = fast ] && extra=(--fast-path "${tag}b" --fast-path-mark $mark)
    ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control-$flood.txt" \
      --runtime-dir "$work/run" --queue "0-$((queues - 1))" --chain INPUT "${extra[@]}" \
      2>"$work/consumer.log" >/dev/null &
    consumer=$!
    for _ in $(seq 300); do
      bound && break
      sleep 0.1
    done
    bound || { echo "$config did not bind its queues" >&2; cat "$work/consumer.log" >&2; exit 1; }
    if [ $config = fast ]; then
      for _ in $(seq 100); do
        grep -q 'fast path o' "$work/consumer.log" && break
        sleep 0.1
      done
      grep -q 'fast path on' "$work/consumer.log" ||
        { echo "the fast path is off:" >&2; cat "$work/consumer.log" >&2; exit 1; }
    fi
    ;;
  nft) in_receiver nft -f "$work/anchor-$flood.nft" ;;
  esac
  local before after busy_before busy_after report
  before=$(sunk)
  busy_before=$(busy)
  report=$(in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.128.0.0 --sources "$(sources_of "$flood")" \
    --count 1000000000 --seconds "$seconds" --threads "$threads")
  busy_after=$(busy)
  sleep 0.5
  after=$(sunk)
  if [ -n "$consumer" ]; then
    # Every accepted datagram is the policy's (the module's and the fast
    # path's together), so what the sink saw beyond it passed unfiltered.
    accepted=$("$veskorin" status --runtime-dir "$work/run" --format json |
      python3 -c 'import json, sys
lines = [json.loads(line) for line in sys.stdin]
print(next(o["packets"] for o in lines if o.get("type") == "policy" and o.get("chain") == "INPUT"))')
    kill -TERM "$consumer"
    wait "$consumer" || { echo "$config failed" >&2; cat "$work/consumer.log" >&2; exit 1; }
    consumer=""
    in_receiver iptables -w -t mangle -D $queue_rule
    queued=$(sed -n 's/.*queue [0-9]*: \([0-9]*\) packets.*/\1/p' "$work/consumer.log" | awk '{ s += $1 } END { print s + 0 }')
  fi
  [ "$config" = nft ] && in_receiver nft delete table ip anchor
  local elapsed sent sunk_now failed=0
  elapsed=$(json "$report" seconds)
  sent=$(json "$report" sent)
  sunk_now=$((after - before))
  case $config in daemon | fast) failed=$((sunk_now - accepted)) ;; esac
  [ $failed -lt 0 ] && failed=0
  printf '%s\t%s\t%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%.0f\t%s\n' "$run" "$flood" "$config" "$sent" "$elapsed" \
    "$(awk -v p="$sent" -v s="$elapsed" 'BEGIN { print p / s }')" "$sunk_now" "$queued" "$failed" \
    "$(awk -v b=$((busy_after - busy_before)) -v p="$sent" -v hz="$(getconf CLK_TCK)" 'BEGIN { print p ? b * 1e9 / hz / p : 0 }')" \
    "$load" >>"$out/results.tsv"
}

printf 'run\tflood\tconfig\tsent\tseconds\tpps\tsunk\tqueued\tfailed_open\tcpu_ns\tload\n' >"$out/results.tsv"
for run in $(seq "$runs"); do
  for flood in ${FLOODS:-blocked learned first}; do
    for config in ${CONFIGS:-kernel nft daemon fast}; do
      measure "$run" "$flood" "$config"
    done
  done
done

# Per run and flood: packets a second, the share queued, failed open,
# processor time a packet, and the ratios of the round.
awk -F'\t' -v runs="$runs" -v cores="$(nproc)" '
  NR > 1 { k = $1 SUBSEP $2 SUBSEP $3; pps[k] = $6; sent[k] = $4; queued[k] = $8; fo[k] = $9; ns[k] = $10; load[k] = $11 }
  END {
    printf "%d cores; packets a second the senders got out; queued and failed open as shares of what was sent\n\n", cores
    print "| run | flood | kernel | nft | daemon | fast | fast/nft | fast/kernel | fast/daemon | queued (daemon, fast) | failed open (daemon, fast) | ns a packet (kernel, nft, daemon, fast) | load |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (r = 1; r <= runs; r++) {
      split("blocked learned first", floods, " ")
      for (f = 1; f <= 3; f++) {
        fl = floods[f]; K = r SUBSEP fl SUBSEP
        printf "| %d | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.1f %%, %.1f %% | %.2f %%, %.2f %% | %.0f, %.0f, %.0f, %.0f | %s |\n", r, fl,
          pps[K "kernel"], pps[K "nft"], pps[K "daemon"], pps[K "fast"],
          pps[K "fast"] / pps[K "nft"], pps[K "fast"] / pps[K "kernel"], pps[K "fast"] / pps[K "daemon"],
          100 * queued[K "daemon"] / sent[K "daemon"], 100 * queued[K "fast"] / sent[K "fast"],
          100 * fo[K "daemon"] / sent[K "daemon"], 100 * fo[K "fast"] / sent[K "fast"],
          ns[K "kernel"], ns[K "nft"], ns[K "daemon"], ns[K "fast"], load[K "kernel"]
      }
    }
  }' "$out/results.tsv" | tee "$out/fast_path.md"
