# The start the live tests share (sourced, with $tag naming this run and
# $needs saying what root is needed for): skipped (exit 77) with the reason
# when not root or when network namespaces are unavailable; a work
# directory; the sender's and the receiver's namespaces joined by the veth
# pair ${tag}a (sender) and ${tag}b (receiver); checks.sh; and, at exit,
# the daemon and every process in $background_pids killed, the namespaces
# and the work directory removed.
skip=77

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root ($needs)"
  exit $skip
fi

sender=$tag-tx
receiver=$tag-rx
work=$(mktemp -d)
daemon_pid=""
background_pids=()

cleanup() {
  for pid in "$daemon_pid" "${background_pids[@]}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  ip netns del "$sender" 2>/dev/null
  ip netns del "$receiver" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$sender" 2>"$work/netns.err"; then
  echo "skipped: network namespaces unavailable: $(cat "$work/netns.err")"
  exit $skip
fi

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

ip netns add "$receiver" || die "cannot make the receiver's namespace"
ip link add "${tag}a" type veth peer name "${tag}b" || die "cannot make a veth pair"
ip link set "${tag}a" netns "$sender" && ip link set "${tag}b" netns "$receiver" ||
  die "cannot move the veth ends"

# Both ends and both loopbacks up, once the addresses are in place.
pair_up() {
  in_sender ip link set "${tag}a" up
  in_receiver ip link set "${tag}b" up
  in_sender ip link set lo up
  in_receiver ip link set lo up
}
