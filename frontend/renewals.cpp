#include "frontend/renewals.hpp"

#include "frontend/module_lock.hpp"

#include "lists/expiry.hpp"
#include "lists/veskorin.hpp"
#include "notify/notify.hpp"

namespace {

veskorin *list_of(u32 id) {
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next) {
    veskorin *list = list_entry(at, veskorin, link);
    if (list->id == id)
      return list;
  }
  return nullptr;
}

// Later by the sign of the 32-bit difference, as the sweep compares.
bool later(u32 tick, u32 than) {
  return static_cast<s32>(tick - than) > 0;
}

} // namespace

void apply_renewals(std::span<const seen_renewal> renewals) {
  const module_lock hold;
  for (const seen_renewal &seen : renewals) {
    veskorin *list = list_of(seen.list);
    interval *found = list ? veskorin_lookup(list, seen.address) : nullptr;
    if (found == nullptr)
      continue;
    veskorin_entry *entry = veskorin_entry_of(found);
    const u32 expires = jiffies - seen.ticks_ago + seen.timeout;
    if (!entry->dynamic || list_empty(&entry->used) || !later(expires, entry->expires))
      continue;
    list_del_init(&entry->used);
    entry->expires = expires;
    list_add_tail(&entry->used, &usedentries);
  }
}

std::vector<u32> learned_among(u32 id, std::span<const u32> addresses) {
  std::vector<u32> out;
  const module_lock hold;
  const veskorin *list = list_of(id);
  if (list == nullptr)
    return out;
  for (u32 address : addresses) {
    interval *found = veskorin_lookup(list, address);
    if (found == nullptr || found->low != address || found->high != address)
      continue;
    // One that never expires (learned for ever under a set before) is the
    // module's to renew: its renewal puts it in the expiry queue.
    const veskorin_entry *entry = veskorin_entry_of(found);
    if (entry->dynamic && !list_empty(&entry->used))
      out.push_back(address);
  }
  return out;
}

std::vector<u32> expiring_by(u32 id, u32 ahead) {
  std::vector<u32> out;
  const module_lock hold;
  const u32 then = jiffies + ahead;
  for (list_head *at = usedentries.next; at != &usedentries; at = at->next) {
    const veskorin_entry *entry = list_entry(at, veskorin_entry, used);
    if (entry->list->id == id && later(then, entry->expires))
      out.push_back(entry->node.low);
  }
  return out;
}

std::optional<std::int64_t> longest_ticks_left(u32 id) {
  std::optional<std::int64_t> longest;
  const module_lock hold;
  for (list_head *at = usedentries.next; at != &usedentries; at = at->next) {
    const veskorin_entry *entry = list_entry(at, veskorin_entry, used);
    if (entry->list->id != id)
      continue;
    const std::int64_t left = static_cast<s32>(entry->expires - jiffies);
    if (!longest || left > *longest)
      longest = left;
  }
  return longest;
}

bool sweep_due_within(u32 ahead) {
  const module_lock hold;
  return timer_pending(&cleanup_timer) && !later(cleanup_timer.expires, jiffies + ahead);
}

std::vector<record> pending_records(pending_mark &at) {
  std::vector<std::uint8_t> bytes;
  {
    const module_lock hold;
    if (skb == nullptr) {
      at = {};
      return {};
    }
    const auto filled = static_cast<std::size_t>(skb->tail - skb->data);
    const std::size_t from = at.buffer == skb && at.bytes <= filled ? at.bytes : 0;
    bytes.assign(skb->data + from, skb->data + filled);
    at = {skb, filled};
  }
  return decode_native(bytes).records;
}
