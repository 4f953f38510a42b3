#include "xt/match.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "xt/header.hpp"
#include "xt/slot.hpp"

// Takes list `id` into `slot`, or stores none for id 0. False when the list
// could not be had; nothing is then held.
static bool take_list(u32 id, u32 *slot) {
  *slot = 0;
  if (id == 0)
    return true;
  veskorin *list = veskorin_get(id);
  if (!list)
    return false;
  if (!veskorin_slot_store(slot, list)) {
    veskorin_put(list);
    return false;
  }
  return true;
}

// Gives back the reference held in `slot`, if any.
static void drop_list(u32 *slot) {
  veskorin *list = veskorin_slot_load(*slot);
  if (!list)
    return;
  veskorin_slot_clear(slot);
  veskorin_put(list);
}

bool veskorin_match_check(const char *, const void *, const xt_match *, void *matchinfo,
                          unsigned int) {
  auto *info = static_cast<veskorin_match_info *>(matchinfo);
  bool accepted = false;

  spin_lock_bh(&veskorin_lock);
  info->dst = 0;
  if (!take_list(info->src_id, &info->src)) {
    printk("veskorin: match cannot get src veskorin with id %u\n", info->src_id);
  } else if (!take_list(info->dst_id, &info->dst)) {
    printk("veskorin: match cannot get dst veskorin with id %u\n", info->dst_id);
    // The refused rule is never destroyed: give the source list back now.
    drop_list(&info->src);
  } else {
    accepted = true;
  }
  spin_unlock_bh(&veskorin_lock);
  return accepted;
}

// One test of the address at `offset` of the header: passes without a list;
// otherwise when finding an entry differs from inverting.
static bool test_passes(u32 slot, const sk_buff *skb, unsigned int offset, bool invert) {
  veskorin *list = veskorin_slot_load(slot);
  if (!list)
    return true;
  return (veskorin_lookup(list, veskorin_header_address(skb, offset)) != nullptr) != invert;
}

bool veskorin_match(const sk_buff *skb, const net_device *, const net_device *, const xt_match *,
                    const void *matchinfo, int, unsigned int, bool *) {
  const auto *info = static_cast<const veskorin_match_info *>(matchinfo);

  spin_lock(&veskorin_lock);
  const bool src_ok = test_passes(info->src, skb, IPV4_SADDR, info->flags & VESKORIN_INV_SRC);
  const bool dst_ok = test_passes(info->dst, skb, IPV4_DADDR, info->flags & VESKORIN_INV_DST);
  spin_unlock(&veskorin_lock);
  return src_ok && dst_ok;
}

void veskorin_match_destroy(const xt_match *, void *matchinfo) {
  auto *info = static_cast<veskorin_match_info *>(matchinfo);
  spin_lock_bh(&veskorin_lock);
  drop_list(&info->src);
  drop_list(&info->dst);
  spin_unlock_bh(&veskorin_lock);
}
