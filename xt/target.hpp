// The target "VESKORIN": puts the packet's source or destination address
// into a list as a dynamic entry, announces each new entry, and renews the
// expiry time of the entry on every hit. The verdict is always XT_CONTINUE.
#pragma once

#include "boundary/kernel.hpp"

#include <type_traits>

// Rule data, 16 bytes, host order. The check turns timeout into ticks in
// place and writes list.
struct veskorin_target_info {
  u32 id;      // list the addresses go into
  u32 dir;     // 0: source address; anything else: destination address
  u32 timeout; // seconds as given; ticks once installed; 0: never expire
  u32 list;    // the rule's reference on the list
};
static_assert(sizeof(veskorin_target_info) == 16);
static_assert(std::is_standard_layout_v<veskorin_target_info>);
static_assert(offsetof(veskorin_target_info, id) == 0);
static_assert(offsetof(veskorin_target_info, dir) == 4);
static_assert(offsetof(veskorin_target_info, timeout) == 8);
static_assert(offsetof(veskorin_target_info, list) == 12);

// The longest timeout the sweep's signed tick comparison can represent, in
// seconds; longer ones are held at this.
inline constexpr u32 VESKORIN_TIMEOUT_MAX = 21474836;

[[nodiscard]] bool veskorin_target_check(const char *tablename, const void *entry,
                                         const xt_target *target, void *targinfo,
                                         unsigned int hook_mask);
[[nodiscard]] unsigned int veskorin_target(sk_buff *skb, const net_device *in,
                                           const net_device *out, unsigned int hooknum,
                                           const xt_target *target, const void *targinfo);
void veskorin_target_destroy(const xt_target *target, void *targinfo);
