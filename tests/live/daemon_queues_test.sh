#!/usr/bin/env bash
# veskorind on two queues, each on a thread of its own, on real traffic
# between two network namespaces. The receiver spreads INPUT over queues 0
# and 1 by flow hash (so each source stays on one queue); a block list is
# filled by --control and UDP senders are learned. Checks that both queues
# carry packets, that the blocked sources are dropped and the others
# answered, that learning on either thread is announced, that status and
# the stop line sum the queues, and a clean stop with one summary line per
# queue.
#
#   tests/live/daemon_queues_test.sh VESKORIND VESKORIN
# Exits 77 (skipped) when not root or when network namespaces are
# unavailable; 0 when every check holds, 1 otherwise.
set -uo pipefail

daemon=${1:?usage: daemon_queues_test.sh VESKORIND VESKORIN}
veskorin=${2:?usage: daemon_queues_test.sh VESKORIND VESKORIN}
tag=vkq$$
needs="network namespaces, iptables, the kernel's packet queue"
. "$(dirname "$0")/namespace_pair.sh"

target=10.98.0.254
# Eight senders: .1 to .6 allowed, .7 and .8 on the block list.
senders=(10.98.0.1 10.98.0.2 10.98.0.3 10.98.0.4 10.98.0.5 10.98.0.6 10.98.0.7 10.98.0.8)
blocked=(10.98.0.7 10.98.0.8)

for address in "${senders[@]}"; do
  in_sender ip addr add "$address/24" dev "${tag}a"
done
in_receiver ip addr add $target/24 dev "${tag}b"
pair_up

cat >"$work/rules.txt" <<'EOF'
*filter
:INPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 30
COMMIT
EOF
printf 'add 2 %s\n' "${blocked[@]}" >"$work/control.txt"

in_receiver iptables -w -A INPUT -j NFQUEUE --queue-balance 0:1 --queue-bypass ||
  die "iptables cannot queue INPUT over queues 0 and 1"

ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
  --runtime-dir "$work/run" --queue 0-1 --verbose 2>"$work/daemon.log" &
daemon_pid=$!

bound() { in_receiver awk '$1 == 0 || $1 == 1 { n++ } END { exit n != 2 }' /proc/net/netfilter/nfnetlink_queue 2>/dev/null; }
for _ in $(seq 50); do
  bound && break
  kill -0 $daemon_pid 2>/dev/null || die "veskorind ended before binding its queues"
  sleep 0.1
done
bound || die "veskorind did not bind queues 0 and 1 within 5 seconds"

# Two pings from each sender: 16 requests, 12 answered.
answered=0
for address in "${senders[@]}"; do
  got=$(in_sender ping -n -q -c 2 -i 0.2 -W 1 -I "$address" $target 2>/dev/null |
    awk '/packets transmitted/ { print $4 }')
  answered=$((answered + ${got:-0}))
done
check "12 of 16 pings are answered, none from the block list (answered: $answered)" test $answered = 12

# One UDP datagram from each allowed sender: every one is learned.
for address in "${senders[@]:0:6}"; do
  in_sender ip route replace $target/32 dev "${tag}a" src "$address"
  in_sender bash -c "echo datagram >/dev/udp/$target/9"
done
in_sender ip route del $target/32 dev "${tag}a"
learned() { grep -o 'add list 1 [0-9.]*' "$work/daemon.log" | sort -u | wc -l; }
for _ in $(seq 50); do
  [ "$(learned)" -ge 6 ] && break
  sleep 0.1
done
check "every allowed UDP sender is learned and announced ($(learned))" test "$(learned)" = 6

# The queue rule's counter, read every 5 s, comes to the 22 packets sent,
# each judged: none passed a full queue.
rule_line() { "$veskorin" status --runtime-dir "$work/run" 2>&1 | grep '^queue rule: '; }
for _ in $(seq 30); do
  rule_line | grep -q '^queue rule: 22 packets' && break
  sleep 0.5
done
check "status reads the queue rule's count beside the verdicts ($(rule_line))" \
  test "$(rule_line)" = "queue rule: 22 packets sent by 1 rule(s), 22 verdicts; passed a full queue: 0"

status=$("$veskorin" status --runtime-dir "$work/run" 2>&1)
echo "$status" | sed 's/^/  status: /'

stop_daemon
count() { # count QUEUE FIELD
  grep -o "queue $1: [^;]*" "$work/daemon.log" | grep -o "[0-9]* $2" | head -1 | cut -d" " -f1
}
packets0=$(count 0 packets)
packets1=$(count 1 packets)
check "both queues carried packets (queue 0: ${packets0:-none}, queue 1: ${packets1:-none})" \
  test "${packets0:-0}" -gt 0 -a "${packets1:-0}" -gt 0
check "22 packets in all" test $((${packets0:-0} + ${packets1:-0})) = 22
check "and the stop line sums the queues" grep -q "all queues: 22 packets, 18 accepted, 4 dropped" "$work/daemon.log"
# The packets of a row of status's queues (a queue's number, or all).
row_packets() { awk -v q="$1" '$1 == q && $2 ~ /^[0-9]+$/ { print $2; exit }' <<<"$status"; }
sums=$(row_packets all)
check "status has a row of the queues' sums (${sums:-none})" \
  test -n "$sums" -a "$sums" = "$(($(row_packets 0) + $(row_packets 1)))"
dropped=$(($(count 0 dropped) + $(count 1 dropped)))
check "4 dropped in all ($dropped)" test $dropped = 4
check "the log says each queue has a thread" grep -q "2 queues, each on a thread of its own" "$work/daemon.log"
check "no warning or error from the daemon" not grep -qE 'Z (warning|error): ' "$work/daemon.log"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; the daemon's log:"
  sed 's/^/  daemon: /' "$work/daemon.log"
  exit 1
fi
echo "all checks passed"
