// Reading addresses from a packet's IPv4 header.
#pragma once

#include "boundary/kernel.hpp"

// The address at `offset` (IPV4_SADDR or IPV4_DADDR) of the packet's IPv4
// header, in host order. The header may sit at any alignment.
[[nodiscard]] inline u32 veskorin_header_address(const sk_buff *skb, unsigned int offset) {
  u32 addr;
  memcpy(&addr, skb_network_header(skb) + offset, sizeof(addr));
  return ntohl(addr);
}
