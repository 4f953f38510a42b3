# The live benchmarks' pair of network namespaces (sourced, with $tag set):
# a sender and a receiver on a veth pair, 10.98.0.1 and 10.98.0.2. The
# receiver routes every source back through the veth and accepts any
# source address, so that the generator's many sources all arrive, and an
# nftables chain after the filter table (priority 100) counts and drops
# whatever UDP to port 9 gets through, so that no socket or ICMP work
# follows.
sender=$tag-tx
receiver=$tag-rx

in_sender() { ip netns exec "$sender" "$@"; }
in_receiver() { ip netns exec "$receiver" "$@"; }

make_flood_pair() {
  ip netns add "$sender"
  ip netns add "$receiver"
  ip link add "${tag}a" type veth peer name "${tag}b"
  ip link set "${tag}a" netns "$sender"
  ip link set "${tag}b" netns "$receiver"
  in_sender ip addr add 10.98.0.1/24 dev "${tag}a"
  in_receiver ip addr add 10.98.0.2/24 dev "${tag}b"
  in_sender ip link set "${tag}a" up
  in_receiver ip link set "${tag}b" up
  in_receiver ip route add default via 10.98.0.1
  local conf
  for conf in all "${tag}b"; do
    in_receiver sh -c "echo 0 >/proc/sys/net/ipv4/conf/$conf/rp_filter"
  done
  in_receiver nft -f - <<'NFT'
table ip sink {
  chain input {
    type filter hook input priority 100;
    udp dport 9 counter drop
  }
}
NFT
}

remove_flood_pair() {
  ip netns del "$sender" 2>/dev/null || true
  ip netns del "$receiver" 2>/dev/null || true
}

# Packets the counting chain has seen.
sunk() { in_receiver nft list chain ip sink input | awk '/counter packets/ { print $6 }'; }
