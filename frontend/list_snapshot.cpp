#include "frontend/list_snapshot.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "tree/interval.hpp"

#include <algorithm>

namespace {

list_snapshot snapshot_of(veskorin *list) {
  list_snapshot snapshot{.id = list->id, .count = list->refcnt, .entries = {}};
  for (interval *node = interval_first(&list->root); node != nullptr; node = interval_next(node)) {
    veskorin_entry *entry = veskorin_entry_of(node);
    entry_snapshot copy{
        .low = node->low, .high = node->high, .dynamic = entry->dynamic != 0, .ticks_left = {}};
    if (!list_empty(&entry->used))
      copy.ticks_left = static_cast<s32>(entry->expires - jiffies);
    snapshot.entries.push_back(copy);
  }
  return snapshot;
}

} // namespace

std::vector<list_snapshot> snapshot_lists() {
  std::vector<list_snapshot> lists;
  spin_lock_bh(&veskorin_lock);
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next)
    lists.push_back(snapshot_of(list_entry(at, veskorin, link)));
  spin_unlock_bh(&veskorin_lock);
  std::sort(lists.begin(), lists.end(),
            [](const list_snapshot &a, const list_snapshot &b) { return a.id < b.id; });
  return lists;
}

bool entries_queued() {
  spin_lock_bh(&veskorin_lock);
  bool queued = !list_empty(&usedentries);
  spin_unlock_bh(&veskorin_lock);
  return queued;
}
