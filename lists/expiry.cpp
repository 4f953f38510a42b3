#include "lists/expiry.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "notify/notify.hpp"

timer_list cleanup_timer;

// Expired when the entry's expiry tick lies before `now`, judged by the sign
// of the 32-bit difference so that the wrap of the counter does not matter.
static bool expired(const veskorin_entry *entry, u32 now) {
  return static_cast<s32>(entry->expires - now) < 0;
}

static void expire(veskorin_entry *entry) {
  veskorin_msg msg =
      veskorin_msg_build(VESKORIN_OP_DEL, entry->list->id, entry->node.low, entry->node.high, 0);
  veskorin_notify(&msg);
  veskorin_remove(entry);
}

void cleanup_timer_expired(unsigned long) {
  spin_lock(&veskorin_lock);
  const u32 now = jiffies;
  list_head *pos = usedentries.next;
  while (pos != &usedentries) {
    list_head *next = pos->next;
    veskorin_entry *entry = list_entry(pos, veskorin_entry, used);
    if (expired(entry, now))
      expire(entry);
    pos = next;
  }
  mod_timer(&cleanup_timer, jiffies + VESKORIN_SWEEP_TICKS);
  spin_unlock(&veskorin_lock);
}
