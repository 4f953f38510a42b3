// The 20-byte record that passes between the module and user space on
// netlink protocol VESKORIN_NETLINK, in both directions. A datagram is a
// bare sequence of records, back to back from its first byte; no netlink
// header stands before, between or after them.
//
// op, id and expiry are in host order; low and high in network order.
#pragma once

#include "boundary/kernel.hpp"

#include <type_traits>

inline constexpr u32 VESKORIN_OP_ADD = 0;
inline constexpr u32 VESKORIN_OP_DEL = 1;
inline constexpr int VESKORIN_NETLINK = 20;
inline constexpr u32 VESKORIN_GROUP = 1;

struct veskorin_msg {
  u32 op;     // VESKORIN_OP_ADD or VESKORIN_OP_DEL
  u32 id;     // list number
  u32 low;    // first address, network order
  u32 high;   // last address, included, network order
  u32 expiry; // notifications only; ignored on input
};
static_assert(sizeof(veskorin_msg) == 20);
static_assert(std::is_standard_layout_v<veskorin_msg>);
static_assert(offsetof(veskorin_msg, op) == 0);
static_assert(offsetof(veskorin_msg, id) == 4);
static_assert(offsetof(veskorin_msg, low) == 8);
static_assert(offsetof(veskorin_msg, high) == 12);
static_assert(offsetof(veskorin_msg, expiry) == 16);

// A notification record for the range (low, high) of list `id`, addresses
// given in host order.
[[nodiscard]] inline veskorin_msg veskorin_msg_build(u32 op, u32 id, u32 low, u32 high,
                                                     u32 expiry) {
  return veskorin_msg{.op = op, .id = id, .low = htonl(low), .high = htonl(high), .expiry = expiry};
}

// A control record as the module acts on it: addresses in host order; the
// expiry word is never read.
struct veskorin_control {
  u32 op;
  u32 id;
  u32 low;
  u32 high;
};

// Reads the record that starts at `data`, which need not be aligned.
[[nodiscard]] inline veskorin_control veskorin_msg_read(const unsigned char *data) {
  u32 words[4];
  memcpy(words, data, sizeof(words));
  return veskorin_control{
      .op = words[0], .id = words[1], .low = ntohl(words[2]), .high = ntohl(words[3])};
}
