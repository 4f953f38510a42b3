#!/usr/bin/env bash
# veskorind end to end on real traffic. Two network namespaces on a veth
# pair: the sender has an allowed address and a blocked one; the receiver
# queues INPUT to the daemon (with bypass) under a rule set that drops a
# block list filled by --control and learns UDP senders for one second.
# Checks what the sender sees, the daemon's counters and notifications, that
# the learned address goes at the first sweep after its timeout, and a clean
# stop after which the bypass lets everything through. Through the daemon's
# sockets: `veskorin monitor` sees the learned address come and go, `veskorin
# ctl` blocks and unblocks a sender, `veskorin status --save` tells the
# static entries, and an unprivileged `ctl` is refused. Status and the stop
# lines tell what passed without a verdict; with stderr as the journal, the
# log carries priority prefixes.
#
#   tests/live/daemon_test.sh VESKORIND VESKORIN
# Exits 77 (skipped) when not root or when network namespaces are
# unavailable; 0 when every check holds, 1 otherwise.
set -uo pipefail

daemon=${1:?usage: daemon_test.sh VESKORIND VESKORIN}
veskorin=${2:?usage: daemon_test.sh VESKORIND VESKORIN}
tag=vke$$
needs="network namespaces, iptables, the kernel's packet queue"
. "$(dirname "$0")/namespace_pair.sh"
lacks() { ! grep -q "$1" "$work/daemon.log"; }

allowed=10.97.0.1
blocked=10.97.0.3
target=10.97.0.2

# The pair of namespaces; the sender's second address is on the block list.
in_sender ip addr add $allowed/24 dev "${tag}a"
in_sender ip addr add $blocked/24 dev "${tag}a"
in_receiver ip addr add $target/24 dev "${tag}b"
pair_up

cat >"$work/rules.txt" <<'EOF'
*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
# List 2, the block list: nothing from it gets further.
-A INPUT -m veskorin --src-id 2 -j DROP
# List 1: every UDP sender, for one second after its last datagram.
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 1
COMMIT
EOF
cat >"$work/control.txt" <<EOF
add 2 $blocked
add 2 192.0.2.0/24
EOF

in_receiver iptables -w -A INPUT -j NFQUEUE --queue-num 0 --queue-bypass ||
  die "iptables cannot queue INPUT to the daemon"

ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
  --runtime-dir "$work/run" --queue 0 --verbose --metrics-file "$work/veskorin.prom" 2>"$work/daemon.log" &
daemon_pid=$!

queue_bound() { in_receiver awk '$1 == 0 { found = 1 } END { exit !found }' /proc/net/netfilter/nfnetlink_queue 2>/dev/null; }
for _ in $(seq 50); do
  queue_bound && break
  kill -0 $daemon_pid 2>/dev/null || die "veskorind ended before binding its queue"
  sleep 0.1
done
queue_bound || die "veskorind did not bind queue 0 within 5 seconds"
started=$(date +%s.%N)

run=(--runtime-dir "$work/run")
"$veskorin" monitor "${run[@]}" >"$work/monitor.out" 2>"$work/monitor.err" &
monitor_pid=$!
background_pids+=("$monitor_pid")
for _ in $(seq 50); do
  "$veskorin" status "${run[@]}" --format json 2>/dev/null | grep -q '"type":"listener"' && break
  sleep 0.1
done
check "veskorin monitor joined the notifications" \
  grep -q '"type":"listener"' <("$veskorin" status "${run[@]}" --format json)

# Each ping sends exactly three requests; replies count what passed.
replies() { # replies SOURCE
  in_sender ping -n -q -c 3 -i 0.2 -W 1 -I "$1" $target 2>/dev/null |
    awk '/packets transmitted/ { print $4 }'
}
check "ping from $allowed is answered" test "$(replies $allowed)" = 3
check "ping from $blocked (block list) is not" test "$(replies $blocked)" = 0

# Three UDP datagrams from each address; bash writes them to /dev/udp, the
# source chosen by a host route for the blocked one.
send_udp() { # send_udp COUNT
  in_sender bash -c 'for i in $(seq '"$1"'); do echo "datagram $i" >/dev/udp/'$target'/9; done'
}
send_udp 3
in_sender ip route add $target/32 dev "${tag}a" src $blocked
send_udp 3
in_sender ip route del $target/32 dev "${tag}a" src $blocked

# The learned address is removed by the first sweep after its timeout, 1000
# ticks (ten seconds) after the module's load; the notification holding the
# removal goes out when its buffer is flushed, 100 ticks later. The log
# counts ticks from the daemon's start.
first_sweep=1000
sent_at=$((first_sweep + 100))
learned="add list 1 $allowed "
expired="del list 1 $allowed "
for _ in $(seq 150); do
  grep -q "$expired" "$work/daemon.log" && break
  kill -0 $daemon_pid 2>/dev/null || die "veskorind ended early"
  sleep 0.1
done
check "the UDP sender $allowed was learned" grep -q "$learned" "$work/daemon.log"
check "the blocked address $blocked was not learned" lacks "list 1 $blocked "
expiry_line=$(grep "$expired" "$work/daemon.log" | head -1)
expiry_tick=$(sed -n 's/.*tick \([0-9]*\): notification.*/\1/p' <<<"$expiry_line")
check "$allowed expired at the first sweep (notified at tick $sent_at; seen: ${expiry_tick:-none})" \
  test "${expiry_tick:-0}" = $sent_at
echo "expiry seen $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')s after the queue was bound"
for _ in $(seq 30); do
  grep -q "$expired" "$work/monitor.out" && break
  sleep 0.1
done
check "veskorin monitor saw $allowed learned" grep -q "$learned" "$work/monitor.out"
check "veskorin monitor saw $allowed expire" grep -q "$expired" "$work/monitor.out"

# The control socket: a sender blocked and unblocked while the daemon runs.
check "veskorin ctl add puts $allowed on the block list" "$veskorin" ctl add 2 $allowed "${run[@]}"
check "ping from $allowed is no longer answered" test "$(replies $allowed)" = 0
check "veskorin ctl del takes it off" "$veskorin" ctl del 2 $allowed "${run[@]}"
check "ping from $allowed is answered again" test "$(replies $allowed)" = 3
# What passed unfiltered, per queue and for the queue socket.
status_json=$("$veskorin" status "${run[@]}" --format json)
queue_json=$(grep '"type":"queue"' <<<"$status_json")
check "status tells queue 0's unfiltered packets ($queue_json)" \
  grep -qE '"unfiltered":0,"found_full":0,"full_checks":[0-9]+,"kernel_dropped":0' <<<"$queue_json"
check "and the age of its last packet" grep -qE '"last_packet_age":[0-9.]+[,}]' <<<"$queue_json"
check "and the queue socket's overruns once" \
  test "$(grep -c '"type":"queue_socket","enobufs":0' <<<"$status_json")" = 1
saved=$("$veskorin" status "${run[@]}" --save)
check "veskorin status --save tells the block list" \
  test "$(grep -v '^#' <<<"$saved")" = "add 2 $blocked
add 2 192.0.2.0/24"

# Without CAP_NET_ADMIN, ctl is refused and says why; nothing changes.
mkdir -m 755 "$work/bin" && chmod 755 "$work" && cp "$veskorin" "$work/bin/veskorin"
setpriv --reuid nobody --regid nogroup --clear-groups "$work/bin/veskorin" ctl add 2 $allowed \
  "${run[@]}" >"$work/nobody.out" 2>"$work/nobody.err"
nobody_status=$?
check "an unprivileged ctl exits 2 (exit $nobody_status)" test $nobody_status = 2
check "and names CAP_NET_ADMIN ($(cat "$work/nobody.err"))" grep -q "CAP_NET_ADMIN" "$work/nobody.err"
check "and the block list is unchanged" test "$(replies $allowed)" = 3

# The list commands: each answer comes from the module's own state.
printf '2 blocklist\n1 udp-senders\n' >"$work/lists"
chmod 644 "$work/lists" # a names file that others may write is refused
names=(--lists-file "$work/lists")
"$veskorin" ctl del 2 10.97.0.77 "${run[@]}" >"$work/ctl.out" 2>"$work/ctl.err"
ctl_status=$?
check "a ctl del of an entry the list lacks exits 1 (exit $ctl_status)" test $ctl_status = 1
check "and says the module refused it" grep -q "refused: del list 2 10.97.0.77" "$work/ctl.err"
check "with the module's log line" grep -q "module log: veskorin: lookup_exact failed" "$work/ctl.err"
check "veskorin test finds $blocked in the block list" "$veskorin" test -q blocklist $blocked "${run[@]}" "${names[@]}"
check "and not $allowed" not "$veskorin" test -q 2 $allowed "${run[@]}"
listed=$("$veskorin" list blocklist "${run[@]}" "${names[@]}")
check "veskorin list shows the block list by name (${listed%%$'\n'*})" \
  test "$listed" = "$(printf 'list 2 (blocklist): 3 references, 2 entries\n  %-32s static\n  %-32s static' \
    $blocked 192.0.2.0/24)"
printf 'add blocklist %s\nadd blocklist 198.51.100.0/24\n' $blocked >"$work/restore.txt"
check "veskorin restore --flush replaces the block list in one datagram" \
  grep -q "^sent 1 datagram of 3 records" <("$veskorin" restore --flush "$work/restore.txt" "${run[@]}" "${names[@]}")
check "which then holds the file's entries alone" \
  test "$("$veskorin" save 2 "${run[@]}" | grep -v '^#')" = "add 2 $blocked
add 2 198.51.100.0/24"
check "veskorin flush empties it" grep -q "list 2 (blocklist): 2 entries removed" \
  <("$veskorin" flush blocklist "${run[@]}" "${names[@]}")
check "and $blocked is no longer in it" not "$veskorin" test -q 2 $blocked "${run[@]}"
check "the metrics file counts the queue's packets" grep -q '^veskorin_queue_packets_total{queue="0"} ' "$work/veskorin.prom"
# Learned for one second and announced a second later, the entry's time
# may have passed when its ADD goes out.
check "veskorin monitor told when the learned entry expires" \
  grep -qE "expiry [0-9]+ \((expires .*Z, in |expired .*Z, .* ago, awaiting the sweep)" "$work/monitor.out"

# Stop: exit 0, one summary line per queue, the queue unbound, nothing left.
kill -TERM $daemon_pid
for _ in $(seq 100); do
  kill -0 $daemon_pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $daemon_pid 2>/dev/null; then
  die "veskorind did not stop within 10 seconds of SIGTERM"
fi
wait $daemon_pid
status=$?
daemon_pid=""
check "veskorind exits 0 on SIGTERM (exit $status)" test $status = 0
summary=$(grep -o 'queue 0: .*' "$work/daemon.log")
check "queue 0: 21 packets, 12 accepted, 9 dropped, nothing unfiltered (${summary:-no summary})" \
  grep -qE '^queue 0: 21 packets, 12 accepted, 9 dropped, 0 not IPv4, 0 malformed; 0 unfiltered for a full socket, full at 0 of [0-9]+ looks, 0 dropped by the kernel$' <<<"$summary"
check "the queue socket never overran" grep -q 'info: queue socket: 0 overruns (ENOBUFS)$' "$work/daemon.log"
for _ in $(seq 30); do
  kill -0 $monitor_pid 2>/dev/null || break
  sleep 0.1
done
wait $monitor_pid
monitor_status=$?
monitor_pid=""
check "veskorin monitor ends with the daemon, exit 0 (exit $monitor_status)" test $monitor_status = 0
check "and says so" grep -q "the daemon closed the events socket" "$work/monitor.err"
check "the queue is unbound" not queue_bound
check "the runtime directory holds nothing" test -z "$(ls -A "$work/run" 2>/dev/null)"
# A quiet spell of 10 s may come while the test waits for the expiry, and
# the refused del above is the module's own warning.
warned() {
  grep -vF -e 'has received no packet for 10 s' -e 'lookup_exact failed' "$work/daemon.log" |
    grep -qE 'Z (warning|error): '
}
check "no warning or error from the daemon but those" not warned
check "with the daemon gone the bypass answers $blocked too" test "$(replies $blocked)" = 3

# With stderr as the journal ($JOURNAL_STREAM names it), lines carry the
# journal's priority instead of a time and a level.
: >"$work/journal.log"
JOURNAL_STREAM=$(stat -c '%d:%i' "$work/journal.log") "$daemon" --rules "$work/missing.txt" \
  --runtime-dir "$work/run" 2>>"$work/journal.log"
check "with stderr as the journal, an error line starts <3> ($(head -1 "$work/journal.log"))" \
  grep -q '^<3>' "$work/journal.log"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; the daemon's log:"
  sed 's/^/  daemon: /' "$work/daemon.log"
  exit 1
fi
echo "all checks passed"
