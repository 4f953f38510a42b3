// The match "veskorin": tests a packet's source and/or destination address
// against one list each, either test optionally inverted.
#pragma once

#include "boundary/kernel.hpp"

#include <type_traits>

inline constexpr u32 VESKORIN_INV_SRC = 0x1;
inline constexpr u32 VESKORIN_INV_DST = 0x2;

// Rule data, 20 bytes, host order. src and dst are written by the check.
struct veskorin_match_info {
  u32 src_id; // list for the source address; 0: no source test
  u32 dst_id; // list for the destination address; 0: no destination test
  u32 flags;  // VESKORIN_INV_SRC, VESKORIN_INV_DST; other bits ignored
  u32 src;    // the rule's reference on the source list, or none
  u32 dst;    // the rule's reference on the destination list, or none
};
static_assert(sizeof(veskorin_match_info) == 20);
static_assert(std::is_standard_layout_v<veskorin_match_info>);
static_assert(offsetof(veskorin_match_info, src_id) == 0);
static_assert(offsetof(veskorin_match_info, dst_id) == 4);
static_assert(offsetof(veskorin_match_info, flags) == 8);
static_assert(offsetof(veskorin_match_info, src) == 12);
static_assert(offsetof(veskorin_match_info, dst) == 16);

// Takes a reference on each list the rule names; false refuses the rule.
[[nodiscard]] bool veskorin_match_check(const char *tablename, const void *ip,
                                        const xt_match *match, void *matchinfo,
                                        unsigned int hook_mask);
// True when the packet passes both tests.
[[nodiscard]] bool veskorin_match(const sk_buff *skb, const net_device *in, const net_device *out,
                                  const xt_match *match, const void *matchinfo, int offset,
                                  unsigned int protoff, bool *hotdrop);
// Gives the rule's references back.
void veskorin_match_destroy(const xt_match *match, void *matchinfo);
