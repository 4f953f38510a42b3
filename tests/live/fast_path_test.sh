#!/usr/bin/env bash
# veskorind with its fast path on a veth pair between two network
# namespaces. The receiver queues PREROUTING to the daemon, skipping what
# carries the fast path's mark; the program at the receiving veth's ingress
# decides the block list (list 2, filled by --control and by ctl) and the
# policy, and hands the learning rule's UDP on to the queue. Checks what
# the sender sees, that only the UDP reached the queue, that each rule
# counts what the fast path decided, that a ctl change reaches the program
# at once, and that a stop takes the program away again.
#
#   tests/live/fast_path_test.sh VESKORIND VESKORIN
# Exits 77 (skipped) when not root, without network namespaces, or when
# the kernel refuses the program (the daemon's reason is printed); 0 when
# every check holds, 1 otherwise.
set -uo pipefail

daemon=${1:?usage: fast_path_test.sh VESKORIND VESKORIN}
veskorin=${2:?usage: fast_path_test.sh VESKORIND VESKORIN}
tag=vkf$$
needs="network namespaces, iptables, BPF, the kernel's packet queue"
. "$(dirname "$0")/namespace_pair.sh"

allowed=10.98.0.1
blocked=10.98.0.3
other=10.98.0.4
target=10.98.0.2
mark=0x40000000

in_sender ip addr add $allowed/24 dev "${tag}a"
in_sender ip addr add $blocked/24 dev "${tag}a"
in_sender ip addr add $other/24 dev "${tag}a"
in_receiver ip addr add $target/24 dev "${tag}b"
pair_up

cat >"$work/rules.txt" <<'EOF2'
*filter
:INPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 60
COMMIT
EOF2
echo "add 2 $blocked" >"$work/control.txt"

in_receiver iptables -w -t mangle -A PREROUTING -m mark ! --mark $mark/$mark \
  -j NFQUEUE --queue-num 0 --queue-bypass || die "iptables cannot queue PREROUTING to the daemon"

ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
  --runtime-dir "$work/run" --queue 0 --chain INPUT --fast-path "${tag}b" \
  --fast-path-mark $mark --metrics-file "$work/veskorin.prom" 2>"$work/daemon.log" &
daemon_pid=$!
run=(--runtime-dir "$work/run")

for _ in $(seq 100); do
  grep -q 'fast path o' "$work/daemon.log" && "$veskorin" status "${run[@]}" >/dev/null 2>&1 && break
  kill -0 $daemon_pid 2>/dev/null || die "veskorind ended early"
  sleep 0.1
done
if grep -q 'fast path off' "$work/daemon.log"; then
  echo "skipped: $(grep -o 'fast path off: .*' "$work/daemon.log")"
  exit $skip
fi
check "the daemon says the fast path is on" grep -q "info: fast path on at the ingress of ${tag}b" "$work/daemon.log"
status() { "$veskorin" status "${run[@]}" --format json; }
# field TYPE KEY [MATCH_KEY MATCH_VALUE]: the value of KEY in the first status line of TYPE.
field() {
  status | python3 -c '
import json, sys
kind, key = sys.argv[1], sys.argv[2]
match = sys.argv[3:5]
for line in sys.stdin:
    o = json.loads(line)
    if o.get("type") == kind and (not match or str(o.get(match[0])) == match[1]):
        print(json.dumps(o[key]) if not isinstance(o[key], (int, str)) else o[key])
        break' "$@"
}
check "status says where it runs" test "$(field fast_path interfaces)" = "[\"${tag}b\"]"
check "and the metrics file" grep -q '^veskorin_fast_path_on 1$' "$work/veskorin.prom"
check "and says so in text" grep -q "^fast path: on at the ingress of ${tag}b, mark 0x40000000$" \
  <("$veskorin" status "${run[@]}")
# The program at the ingress: as a link (tcx) where the kernel has them,
# otherwise as a tc filter; attached_program prints its id.
attached_program() {
  local id
  id=$(in_receiver tc filter show dev "${tag}b" ingress | sed -n 's/.*name fastpath_ingres.* id \([0-9]*\).*/\1/p;s/.* id \([0-9]*\) name fastpath_ingres.*/\1/p' | head -1)
  [ -n "$id" ] && { echo "$id"; return 0; }
  # A link: only the daemon's own (the link ids among its descriptors), since
  # other namespaces may hold programs of the same name; once the daemon is
  # gone, a link it held that the kernel still has.
  local link
  [ -n "$daemon_pid" ] && for link in $(grep -h '^link_id:' /proc/"$daemon_pid"/fdinfo/* 2>/dev/null | awk '{ print $2 }'); do
    id=$(bpftool -j link show id "$link" 2>/dev/null | sed -n 's/.*"prog_id":\([0-9]*\).*/\1/p')
    if [ -n "$id" ] && bpftool prog show id "$id" 2>/dev/null | grep -q fastpath_ingres; then
      [[ " $daemon_links " == *" $link "* ]] || daemon_links="$daemon_links $link"
      echo "$id"
      return 0
    fi
  done
  for link in $daemon_links; do
    bpftool link show id "$link" >/dev/null 2>&1 && { echo "link $link"; return 0; }
  done
  return 1
}
daemon_links=""
attached() { attached_program >/dev/null; }
check "the program is at the ingress" attached
# Nothing is pinned, and a process without CAP_SYS_ADMIN (even one with
# CAP_NET_ADMIN) cannot get at the maps by their ids.
map_ids=$(bpftool prog show id "$(attached_program)" 2>/dev/null | sed -n 's/.*map_ids \([0-9,]*\).*/\1/p')
check "the program has its maps ($map_ids)" test -n "$map_ids"
for id in ${map_ids//,/ }; do
  check "an unprivileged process cannot read map $id" \
    not setpriv --reuid nobody --regid nogroup --clear-groups bpftool map dump id "$id" 2>/dev/null
  check "nor one holding CAP_NET_ADMIN alone" \
    not setpriv --reuid nobody --regid nogroup --clear-groups --inh-caps +net_admin \
    --ambient-caps +net_admin bpftool map dump id "$id" 2>/dev/null
done

replies() { # replies SOURCE
  in_sender ping -n -q -c 3 -i 0.2 -W 3 -I "$1" $target 2>/dev/null |
    awk '/packets transmitted/ { print $4 }'
}
check "ping from $allowed is answered" test "$(replies $allowed)" = 3
check "ping from $blocked (block list) is not" test "$(replies $blocked)" = 0
check "none of them reached the queue" test "$(field queue packets)" = 0
check "the block rule counts the 3 dropped in the kernel" test "$(field rule packets line 3)" = 3
check "the policy counts the 3 accepted" test "$(field policy packets chain INPUT)" = 3

in_sender bash -c 'for i in 1 2 3; do echo "datagram $i" >/dev/udp/'$target'/9; done'
for _ in $(seq 30); do # until all three are judged, by the module or the kernel
  [ "$(field policy packets chain INPUT)" -ge 6 ] && break
  sleep 0.1
done
# The first datagram reaches the queue and the module learns its source;
# those after it may already be renewed in the kernel, as soon as the
# module has queued the notification of the first.
queued=$(field queue packets)
check "the learning rule's UDP reached the queue ($queued of 3)" test "$queued" -ge 1 -a "$queued" -le 3
check "and the module learned $allowed" "$veskorin" test -q 1 $allowed "${run[@]}"

# Learned, $allowed is renewed in the kernel: its datagrams no longer reach
# the queue, and each answer shows the renewal in the module's entry. 3 s
# on, unrenewed, it would have 300 ticks less left; renewed, about as many
# as just after it was learned.
ticks_left() {
  "$veskorin" list 1 "${run[@]}" --format json | python3 -c '
import json, sys
def find(o):
    if isinstance(o, dict):
        if o.get("low") == sys.argv[1] and "ticks_left" in o:
            return o["ticks_left"]
        o = list(o.values())
    if isinstance(o, list):
        for v in o:
            found = find(v)
            if found is not None:
                return found
for line in sys.stdin:
    found = find(json.loads(line))
    if found is not None:
        print(found)
        break' $allowed
}
left_before=$(ticks_left)
sleep 3
in_sender bash -c 'for i in 4 5 6; do echo "datagram $i" >/dev/udp/'$target'/9; done'
for _ in $(seq 30); do
  [ "$(field policy packets chain INPUT)" -ge 9 ] && break
  sleep 0.1
done
check "three more from $allowed are decided in the kernel" test "$(field policy packets chain INPUT)" = 9
check "and none of them reached the queue" test "$(field queue packets)" = "$queued"
left_after=$(ticks_left)
check "the renewal reached the module's entry (ticks left $left_before, then $left_after)" \
  test "$left_after" -gt $((left_before - 150))

check "veskorin ctl add puts $allowed on the block list" "$veskorin" ctl add 2 $allowed "${run[@]}"
check "ping from $allowed is no longer answered" test "$(replies $allowed)" = 0
check "veskorin ctl del takes it off" "$veskorin" ctl del 2 $allowed "${run[@]}"
check "ping from $allowed is answered again" test "$(replies $allowed)" = 3
check "still without the queue" test "$(field queue packets)" = "$queued"

stop_daemon
check "the program is gone from the ingress" not attached
check "with the daemon gone the bypass answers $blocked" test "$(replies $blocked)" = 3

# A daemon that is killed takes its program with it: no stale copy of the
# lists decides after it.
ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
  --runtime-dir "$work/run" --queue 0 --chain INPUT --fast-path "${tag}b" 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q 'fast path o' "$work/daemon.log" && break
  sleep 0.1
done
check "a second daemon puts the program back" attached
kill -KILL $daemon_pid
wait $daemon_pid 2>/dev/null
daemon_pid=""
for _ in $(seq 30); do
  attached || break
  sleep 0.1
done
if in_receiver tc filter show dev "${tag}b" ingress | grep -q fastpath_ingres; then
  echo "note: this kernel has no tcx links; a killed daemon leaves its tc filter behind"
else
  check "killed, it leaves no program behind" not attached
fi

# The differential: one story with the fast path and one without, the
# same traffic, control changes and a reload that changes the learning
# time, the same replies per source, rule and policy counters, lists and
# notifications (their records as a multiset, without the expiry second,
# which counts from each daemon's start).
story() { # story FILE [DAEMON OPTIONS...]
  local file=$1
  shift
  ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
    --runtime-dir "$work/run" --queue 0 --chain INPUT "$@" 2>"$work/daemon.log" &
  daemon_pid=$!
  for _ in $(seq 100); do
    grep -q 'filtering queue' "$work/daemon.log" && "$veskorin" status "${run[@]}" >/dev/null 2>&1 && break
    sleep 0.1
  done
  if [ $# -gt 0 ]; then
    for _ in $(seq 100); do
      grep -q 'fast path o' "$work/daemon.log" && break
      sleep 0.1
    done
  fi
  "$veskorin" monitor "${run[@]}" --format json >"$work/records" 2>/dev/null &
  monitor_pid=$!
  background_pids+=("$monitor_pid")
  for _ in $(seq 100); do # until the monitor has joined
    [ -n "$(field listener pid)" ] && break
    sleep 0.1
  done
  {
    for source in $allowed $blocked $other; do echo "ping $source: $(replies $source)"; done
    in_sender bash -c 'for i in 1 2 3; do echo "datagram $i" >/dev/udp/'$target'/9; done'
    in_sender ip route add $target/32 dev "${tag}a" src $other
    in_sender bash -c 'for i in 1 2; do echo "datagram $i" >/dev/udp/'$target'/9; done'
    in_sender ip route del $target/32 dev "${tag}a" src $other
    for _ in $(seq 100); do # until the module has learned both senders
      "$veskorin" test -q 1 $allowed "${run[@]}" && "$veskorin" test -q 1 $other "${run[@]}" && break
      sleep 0.1
    done
    # Learned: renewed in the kernel when the fast path is on.
    in_sender bash -c 'for i in $(seq 20); do echo "datagram $i" >/dev/udp/'$target'/9; done'
    "$veskorin" ctl add 2 $other "${run[@]}" >/dev/null
    for source in $allowed $other; do echo "ping $source: $(replies $source)"; done
    "$veskorin" ctl del 2 $blocked "${run[@]}" >/dev/null
    echo "ping $blocked: $(replies $blocked)"
    sed 's/--timeout 60/--timeout 30/' "$work/rules.txt" >"$work/rules-next.txt"
    cp "$work/rules.txt" "$work/rules-first.txt"
    mv "$work/rules-next.txt" "$work/rules.txt"
    "$veskorin" reload "${run[@]}" >/dev/null
    cp "$work/rules-first.txt" "$work/rules.txt"
    in_sender bash -c 'for i in $(seq 10); do echo "datagram $i" >/dev/udp/'$target'/9; done'
    in_sender ip route add $target/32 dev "${tag}a" src $blocked
    in_sender bash -c 'for i in $(seq 10); do echo "datagram $i" >/dev/udp/'$target'/9; done'
    in_sender ip route del $target/32 dev "${tag}a" src $blocked
    for _ in $(seq 100); do # until the module has learned the third sender
      "$veskorin" test -q 1 $blocked "${run[@]}" && break
      sleep 0.1
    done
    for source in $allowed $blocked $other; do echo "ping $source: $(replies $source)"; done
    status | python3 -c '
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    if o["type"] in ("rule", "policy"):
        print(o["type"], o.get("line", o.get("chain")), o["packets"], o["bytes"])
    elif o["type"] == "list":
        print("list", o["list"], [(e["low"], e["high"], e["dynamic"]) for e in o.get("entries", [])])'
  } >"$file"
  field queue packets >"$file.queued"
  kill -TERM $daemon_pid
  wait $daemon_pid
  daemon_pid=""
  kill -TERM $monitor_pid 2>/dev/null
  wait $monitor_pid 2>/dev/null
  python3 -c '
import json, sys
records = []
for line in open(sys.argv[1]):
    o = json.loads(line)
    for r in o.get("records", []):
        records.append((r["op"], r["list"], r["low"], r["high"]))
for r in sorted(records):
    print("record", *r)' "$work/records" >>"$file"
}
story "$work/story-off"
story "$work/story-on" --fast-path "${tag}b"
check "with the fast path on and off, the same replies, counters and lists" \
  diff "$work/story-off" "$work/story-on"
check "and the story is not empty" grep -q "policy INPUT" "$work/story-on"
check "nor are its records" grep -q "^record add 1" "$work/story-on"
queued_off=$(cat "$work/story-off.queued")
queued_on=$(cat "$work/story-on.queued")
check "learned senders renewed in the kernel: $queued_on packets queued, $queued_off without the fast path" \
  test "$queued_on" -le $((queued_off - 20))

if [ $failures -ne 0 ]; then
  sed 's/^/  daemon: /' "$work/daemon.log"
  exit 1
fi
echo "all checks passed"
