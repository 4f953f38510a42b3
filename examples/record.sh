#!/bin/bash
# Records examples/capture.pcap: ping and UDP from a network namespace
# holding 10.200.0.1 and 10.200.0.3 to one holding 10.200.0.2, over a veth
# pair, captured on the receiving side as the packets arrive (what that
# side's INPUT chain would see). Takes about 15 seconds; needs root, ip,
# ping, tcpdump and bash. Removes the namespaces it made when it ends.
#
#   examples/record.sh [OUTPUT]     (default: examples/capture.pcap)
#
# The timeline, in seconds from the first packet, fits examples/rules.txt
# and examples/control.txt:
#    0  ping from .1         dropped: .1 has sent no UDP yet
#    1  UDP from .1          learned into list 1 for 5 seconds
#    2  ping from .1         accepted
#    3  UDP from .1          renews the entry
#    4  ping from .3         dropped: .3 is in the static block list 2
#    5  UDP from .3          dropped before it is learned
#    9  ping from .1         accepted: expired at 8, but not yet swept
#   12  ping from .1         dropped: the sweep at 10 removed it
#   14  UDP from .3          learned: the block was lifted at 13
set -euo pipefail

out=${1:-$(dirname "$0")/capture.pcap}

missing=()
for tool in ip ping tcpdump; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "record.sh: ${missing[*]} not found; install them (apt install iproute2 iputils-ping tcpdump)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "record.sh: needs root, to make network namespaces" >&2
  exit 1
fi
sender=veskorin-a-$$
receiver=veskorin-b-$$
capture_pid=
capture_log=$(mktemp)

cleanup() {
  if [ -n "$capture_pid" ]; then
    kill -INT "$capture_pid" 2>/dev/null || true
    wait "$capture_pid" 2>/dev/null || true
  fi
  ip netns del "$sender" 2>/dev/null || true
  ip netns del "$receiver" 2>/dev/null || true
  rm -f "$capture_log"
}
trap cleanup EXIT

in_sender() { ip netns exec "$sender" "$@"; }

ping_from() { in_sender ping -q -c 1 -W 1 -I "$1" 10.200.0.2 >/dev/null || true; }

# One datagram to the discard port; the route's preferred source picks
# the sender's address.
udp_from() {
  in_sender ip route replace 10.200.0.0/24 dev veth-a src "$1"
  in_sender bash -c 'echo knock >/dev/udp/10.200.0.2/9'
}

ip netns add "$sender"
ip netns add "$receiver"
ip link add veth-a netns "$sender" type veth peer name veth-b netns "$receiver"
for ns in "$sender" "$receiver"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip -n "$sender" addr add 10.200.0.1/24 dev veth-a
ip -n "$sender" addr add 10.200.0.3/24 dev veth-a
ip -n "$receiver" addr add 10.200.0.2/24 dev veth-b
ip -n "$sender" link set veth-a up
ip -n "$receiver" link set veth-b up

ip netns exec "$receiver" timeout 60 tcpdump -q -i veth-b -Q in -U -c 100 -w "$out" 2>"$capture_log" &
capture_pid=$!
sleep 2 # tcpdump is listening by then
if ! kill -0 "$capture_pid" 2>/dev/null; then
  capture_pid=
  echo "record.sh: tcpdump failed: $(cat "$capture_log")" >&2
  exit 1
fi

ping_from 10.200.0.1
sleep 1
udp_from 10.200.0.1
sleep 1
ping_from 10.200.0.1
sleep 1
udp_from 10.200.0.1
sleep 1
ping_from 10.200.0.3
sleep 1
udp_from 10.200.0.3
sleep 4
ping_from 10.200.0.1
sleep 3
ping_from 10.200.0.1
sleep 2
udp_from 10.200.0.3
sleep 1
