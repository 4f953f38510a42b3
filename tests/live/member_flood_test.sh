#!/usr/bin/env bash
# veskorind under a flood while a member of its --group does what it may
# as fast as it can: it holds connections, reconnects at once, and asks for
# the block list's counts and for tests on every connection. The same flood
# runs first without the member, then with it. Checks that the daemon
# judged packets in both phases, that no packet it dropped got past it
# (whatever the fail-open queue let through unjudged), and that the member
# got answers; prints the rate with the member against the rate without,
# and what passed the queue unjudged in each, the queue rule's count less
# the packets judged (bench/README.md, "Status work", keeps the figures: a
# rate is the machine's business, not a check's).
#
#   tests/live/member_flood_test.sh VESKORIND VESKORIN GENERATOR
# Exits 77 (skipped) when not root or when network namespaces are
# unavailable; 0 when every check holds, 1 otherwise.
set -uo pipefail

daemon=${1:?usage: member_flood_test.sh VESKORIND VESKORIN GENERATOR}
veskorin=${2:?usage: member_flood_test.sh VESKORIND VESKORIN GENERATOR}
generator=${3:?usage: member_flood_test.sh VESKORIND VESKORIN GENERATOR}
skip=77
seconds=${FLOOD_SECONDS:-4}

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (network namespaces, iptables, the kernel's packet queue)"
  exit $skip
fi
if ! getent group nogroup >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "skipped: no user nobody and group nogroup to play the member"
  exit $skip
fi

tag=vkm$$
work=$(mktemp -d)
daemon_pid=""
member_pids=()

. "$(dirname "$0")/../../bench/live/flood_pair.sh"

cleanup() {
  for pid in "${member_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  remove_flood_pair
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$tag-probe" 2>"$work/netns.err"; then
  echo "skipped: network namespaces unavailable: $(cat "$work/netns.err")"
  exit $skip
fi
ip netns del "$tag-probe"

. "$(dirname "$0")/checks.sh"

make_flood_pair || die "cannot make the pair of namespaces"
# The member reaches the runtime directory and its command through the
# work directory, and counts its answers in a directory of its own. The
# command it runs is a copy in the work directory: the build tree may lie
# where the member cannot reach (a clone in a private directory), and its
# modes are set whatever the umask.
chmod 0711 "$work"
mkdir "$work/member" && chown nobody:nogroup "$work/member"
mkdir -m 0755 "$work/bin" && install -m 0755 "$veskorin" "$work/bin/veskorin" ||
  die "cannot copy $veskorin into the member's reach"
member_veskorin=$work/bin/veskorin
member=(setpriv --reuid nobody --regid nogroup --clear-groups)
# setpriv still holds root's capabilities when it starts a program, so the
# member's own shell runs what the member runs.
as_member() { "${member[@]}" bash -c '"$@"' member "$@"; }
if ! libraries=$(as_member ldd "$member_veskorin" 2>&1) || grep -q "not found" <<<"$libraries"; then
  die "the member (user nobody) cannot load $member_veskorin: $(grep "not found" <<<"$libraries" || echo "$libraries")"
fi

# List 2 blocks 10.128.0.0/24, a sixteenth of the flood's 4096 sources,
# among 10^4 other ranges, so that a count of it is a walk of some length.
cat >"$work/rules.txt" <<'EOF'
*filter
:INPUT ACCEPT [0:0]
-A INPUT -m veskorin --src-id 2 -j DROP
COMMIT
EOF
{
  echo "add 2 10.128.0.0-10.128.0.255"
  for i in $(seq 0 9999); do
    echo "add 2 172.$((16 + i / 65536 % 16)).$((i / 256 % 256)).$((i % 256))"
  done
} >"$work/control.txt"

in_receiver iptables -w -A INPUT -p udp --dport 9 -j NFQUEUE --queue-num 0 --queue-bypass ||
  die "iptables cannot queue INPUT"

ip netns exec "$receiver" "$daemon" --rules "$work/rules.txt" --control "$work/control.txt" \
  --runtime-dir "$work/run" --queue 0 --group nogroup 2>"$work/daemon.log" &
daemon_pid=$!
run=(--runtime-dir "$work/run")
for _ in $(seq 100); do
  [ -S "$work/run/status" ] && "$veskorin" status "${run[@]}" >/dev/null 2>&1 && break
  sleep 0.1
done
"$veskorin" status "${run[@]}" >/dev/null 2>&1 || die "veskorind did not come up"

# The daemon's counts of queue 0, as status gives them.
queue_field() { # queue_field KEY
  "$veskorin" status --format json "${run[@]}" | python3 -c '
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    if o.get("type") == "queue" and o.get("queue") == 0:
        print(o[sys.argv[1]])
        break' "$1"
}

# The packets the queue rule sent to the queue: judged, or let through
# unjudged when they met the queue full (the rule is fail-open).
queued() { in_receiver iptables -w -nvxL INPUT | awk '$3 == "NFQUEUE" { print $1 }'; }

# One phase of the flood: prints the packets the daemon judged in it.
flood() {
  local before after
  before=$(queue_field packets)
  in_sender "$generator" --to 10.98.0.2 --port 9 --from 10.128.0.0 --sources 4096 \
    --count 100000000 --seconds "$seconds" --threads 2 >"$work/generator.json" ||
    die "the generator failed: $(cat "$work/generator.json")"
  sleep 0.5 # the last packets' verdicts
  after=$(queue_field packets)
  echo $((after - before))
}

# The member: 32 connections that ask in turn for the block list's counts
# and for a test of a blocked address, reconnecting at once, and a
# reconnecting storm beside them; every answer it gets is counted, and
# what a refused call said is kept (the last one of each connection).
start_member() {
  local i
  for i in $(seq 32); do
    "${member[@]}" bash -c '
      veskorin=$0 run=$1 kept=$2/$3
      ask() {
        if "$veskorin" "$@" --runtime-dir "$run" >/dev/null 2>"$kept.said"; then
          echo >>"$kept.answers"
        else
          mv -f "$kept.said" "$kept.refused"
        fi
      }
      while :; do
        ask list -t 2
        ask test -q 2 10.128.0.7
      done' "$member_veskorin" "$work/run" "$work/member" "$i" &
    member_pids+=($!)
  done
  "${member[@]}" bash -c 'while :; do python3 -c "
import socket, sys
s = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(40)]
for c in s:
    try: c.connect(sys.argv[1])
    except OSError: pass
" "$0/status"; done' "$work/run" &
  member_pids+=($!)
}
stop_member() {
  for pid in "${member_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  member_pids=()
}

check "the member may ask (a member of --group)" \
  as_member "$member_veskorin" list -t 2 "${run[@]}"

queued_before=$(queued)
alone=$(flood)
queued_alone=$(($(queued) - queued_before))
start_member
sleep 0.5
with=$(flood)
stop_member
queued_with=$(($(queued) - queued_before - queued_alone))
answers=$(cat "$work"/member/*.answers 2>/dev/null | wc -l)

check "the daemon judged the flood alone ($alone packets)" test "$alone" -gt 0
check "and with the member beside it ($with packets)" test "$with" -gt 0
check "the member got answers ($answers)" test "$answers" -gt 0
if [ "$answers" -eq 0 ]; then
  echo "  the member's refused calls said (count, line):"
  sort "$work"/member/*.refused 2>/dev/null | uniq -c | sort -rn | head -5 | sed 's/^/   /'
fi
check "the daemon is still there" kill -0 $daemon_pid
# Whatever the queue let through unjudged, a packet the daemon dropped
# never reaches the counting chain behind it.
dropped=$(queue_field dropped)
kept_out=$(($(queued) - $(sunk)))
check "the blocked sources were dropped ($dropped dropped, $kept_out kept from the sink)" \
  test "$dropped" -gt 0 -a "$kept_out" -ge "$dropped"
check "the block rule counts them" test "$(
  "$veskorin" status --format json "${run[@]}" |
    python3 -c 'import json,sys
print(next(o["packets"] for o in map(json.loads, sys.stdin) if o.get("type") == "rule"))'
)" -gt 0
echo "figure: $with packets judged in ${seconds} s with the member, $alone without: $(
  python3 -c "print(f'{$with / max($alone, 1):.2f}')"); passed the queue unjudged:" \
  "$((queued_with - with)) with the member, $((queued_alone - alone)) without"

stop_daemon

if [ "$failures" -ne 0 ]; then
  sed 's/^/  daemon: /' "$work/daemon.log"
  exit 1
fi
