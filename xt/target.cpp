#include "xt/target.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "notify/notify.hpp"
#include "xt/header.hpp"
#include "xt/slot.hpp"

// Seconds to ticks. Timeouts beyond VESKORIN_TIMEOUT_MAX are held at it:
// longer ones would read as already past to the sweep's signed comparison.
static u32 timeout_ticks(u32 seconds) {
  return seconds > VESKORIN_TIMEOUT_MAX ? VESKORIN_TIMEOUT_MAX * HZ : seconds * HZ;
}

bool veskorin_target_check(const char *, const void *, const xt_target *, void *targinfo,
                           unsigned int) {
  auto *info = static_cast<veskorin_target_info *>(targinfo);
  info->timeout = timeout_ticks(info->timeout);

  spin_lock_bh(&veskorin_lock);
  veskorin *list = veskorin_get(info->id);
  if (list && !veskorin_slot_store(&info->list, list)) {
    veskorin_put(list);
    list = nullptr;
  }
  if (!list) {
    info->list = 0;
    printk("veskorin: target cannot get veskorin with id %u\n", info->id);
  }
  spin_unlock_bh(&veskorin_lock);
  return list != nullptr;
}

// A hit on the entry: a dynamic entry leaves the expiry queue and, unless the
// rule's timeout is 0, re-enters it at the tail with a new expiry time. A
// static entry is left alone.
static void renew(veskorin_entry *entry, u32 timeout) {
  if (!entry->dynamic)
    return;
  if (!list_empty(&entry->used))
    list_del_init(&entry->used);
  if (timeout == 0)
    return;
  entry->expires = jiffies + timeout;
  list_add_tail(&entry->used, &usedentries);
}

// Expiry time in seconds for the ADD record: the time that the renewal of
// the same call gives the entry, 0 when the rule's entries never expire.
static u32 announced_expiry(u32 timeout) {
  return timeout ? (jiffies + timeout) / HZ : 0;
}

// Links a new dynamic entry for `addr` at the empty `slot`, announces it and
// counts it. None when no memory, and then nothing has changed.
static veskorin_entry *learn(veskorin *list, interval **slot, interval *parent, u32 addr,
                             u32 timeout) {
  veskorin_entry *entry = veskorin_link_new(list, slot, parent, addr, addr);
  if (!entry)
    return nullptr;
  entry->dynamic = 1;
  const veskorin_msg msg =
      veskorin_msg_build(VESKORIN_OP_ADD, list->id, addr, addr, announced_expiry(timeout));
  veskorin_notify(&msg);
  list->refcnt++;
  return entry;
}

unsigned int veskorin_target(sk_buff *skb, const net_device *, const net_device *, unsigned int,
                             const xt_target *, const void *targinfo) {
  const auto *info = static_cast<const veskorin_target_info *>(targinfo);
  const u32 addr = veskorin_header_address(skb, info->dir == 0 ? IPV4_SADDR : IPV4_DADDR);

  spin_lock(&veskorin_lock);
  veskorin *list = veskorin_slot_load(info->list);
  veskorin_entry *entry = nullptr;
  if (interval *found = veskorin_lookup(list, addr)) {
    entry = veskorin_entry_of(found);
  } else {
    interval *parent;
    interval **slot = veskorin_descend(list, addr, addr, &parent);
    entry = *slot ? veskorin_entry_of(*slot) : learn(list, slot, parent, addr, info->timeout);
  }
  if (entry)
    renew(entry, info->timeout);
  spin_unlock(&veskorin_lock);
  return XT_CONTINUE;
}

void veskorin_target_destroy(const xt_target *, void *targinfo) {
  auto *info = static_cast<veskorin_target_info *>(targinfo);
  spin_lock_bh(&veskorin_lock);
  veskorin *list = veskorin_slot_load(info->list);
  veskorin_slot_clear(&info->list);
  veskorin_put(list);
  spin_unlock_bh(&veskorin_lock);
}
