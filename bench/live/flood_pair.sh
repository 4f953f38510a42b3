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

# The block list of the benchmarks: $ranges ranges of four addresses in
# 172.16.0.0/12, none of which the generator's sources fall in, as control
# lines for list 2 or as nftables set elements, each ending in a comma.
block_ranges() { # block_ranges FORMAT (control or nft)
  awk -v n=$ranges -v format="$1" 'BEGIN {
    for (i = 0; i < n; i++) {
      low = 2886729728 + i * 8
      a = sprintf("%d.%d.%d.%d", int(low / 16777216), int(low / 65536) % 256, int(low / 256) % 256, low % 256)
      b = sprintf("%d.%d.%d.%d", int(low / 16777216), int(low / 65536) % 256, int(low / 256) % 256, low % 256 + 3)
      if (format == "control") printf "add 2 %s-%s\n", a, b
      else printf "%s-%s,\n", a, b
    }
  }'
}
