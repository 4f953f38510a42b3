#include "frontend/list_snapshot.hpp"

#include "frontend/module_lock.hpp"

#include "lists/veskorin.hpp"
#include "tree/interval.hpp"

#include <algorithm>
#include <utility>

// Takes no lock itself; visit_lists() and walk_lists() hold it around their calls.
entry_snapshot snapshot_entry(const interval *node) {
  const veskorin_entry *entry = veskorin_entry_of(const_cast<interval *>(node));
  entry_snapshot copy{
      .low = node->low, .high = node->high, .dynamic = entry->dynamic != 0, .ticks_left = {}};
  // An entry that is not queued keeps an empty ticks_left. The signed difference holds when
  // jiffies wraps: expires 5 at jiffies 0xfffffffb gives 10. It is negative once the time is past.
  if (!list_empty(&entry->used))
    copy.ticks_left = static_cast<s32>(entry->expires - jiffies);
  return copy;
}

namespace {

std::size_t entries_of(veskorin *list) {
  std::size_t entries = 0;
  for (interval *node = interval_first(&list->root); node != nullptr; node = interval_next(node))
    ++entries;
  return entries;
}

} // namespace

void list_collector::list(u32 id, u32 count, std::size_t entries) {
  lists.push_back({.id = id, .count = count, .entries = {}});
  lists.back().entries.reserve(entries);
}

// Adds to the list named last, so list() must have been called before.
void list_collector::entry(const entry_snapshot &entry) {
  lists.back().entries.push_back(entry);
}

void visit_lists(list_visitor &visitor) {
  const module_lock hold;
  std::vector<veskorin *> lists;
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next)
    lists.push_back(list_entry(at, veskorin, link));
  std::sort(lists.begin(), lists.end(),
            [](const veskorin *a, const veskorin *b) { return a->id < b->id; });
  for (veskorin *list : lists) {
    // The entries are counted in a walk of their own so that the visitor can reserve room; the
    // lock keeps the count true for the walk that follows.
    visitor.list(list->id, list->refcnt, entries_of(list));
    for (interval *node = interval_first(&list->root); node != nullptr; node = interval_next(node))
      visitor.entry(snapshot_entry(node));
  }
}

namespace {

// The list of the least id not below `id`.
veskorin *list_from(u32 id) {
  veskorin *found = nullptr;
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next) {
    veskorin *list = list_entry(at, veskorin, link);
    if (list->id >= id && (found == nullptr || list->id < found->id))
      found = list;
  }
  return found;
}

// The first entry of `list` after the range (low, high), found by the
// list's own descent: the range's node, if it is still there, else the
// node it would hang below.
interval *entry_after(veskorin *list, std::pair<u32, u32> range) {
  interval *parent = nullptr;
  interval **slot = veskorin_descend(list, range.first, range.second, &parent);
  if (*slot != nullptr)
    return interval_next(*slot);
  if (parent == nullptr)
    return nullptr;
  // A missing range would hang directly below `parent`, so no entry lies between the two. With
  // (10, 20) gone, a parent (30, 40) is itself the next entry; after a parent (5, 8) it is that
  // node's successor.
  if (std::pair(parent->low, parent->high) > range)
    return parent;
  return interval_next(parent);
}

} // namespace

void walk_lists(list_cursor &at, list_walker &walker, std::size_t most) {
  const module_lock hold;
  while (!at.done) {
    veskorin *list = list_from(at.list);
    if (at.in_list && (list == nullptr || list->id != at.list)) {
      walker.end(); // the list went away between steps
      at.in_list = false;
      // Set before the increment: after the greatest id, `list` wraps to 0 and the walk would
      // start over.
      at.done = at.list == 0xffffffffu;
      ++at.list;
      continue;
    }
    if (list == nullptr || list->id > at.until) {
      at.done = true;
      return;
    }
    if (!at.in_list) {
      at.list = list->id;
      at.in_list = true;
      at.last.reset();
      walker.start(list->id, list->refcnt);
    }
    interval *node = at.last ? entry_after(list, *at.last) : interval_first(&list->root);
    for (; node != nullptr; node = interval_next(node)) {
      // Tested once a further node is found, so a list whose last entry uses up `most` is still
      // ended in this call.
      if (most == 0)
        return;
      walker.entry(snapshot_entry(node));
      // The range is kept and not the node, which may be gone by the next call.
      at.last = std::pair(node->low, node->high);
      --most;
    }
    walker.end();
    at.in_list = false;
    at.done = at.list == 0xffffffffu;
    ++at.list;
  }
}

std::vector<list_snapshot> snapshot_lists() {
  list_collector copies;
  visit_lists(copies);
  // `lists` is a member of a local, so without the move it would be copied.
  return std::move(copies.lists);
}

// The answer holds for the moment of the lock; the queue may change as soon as it is given back.
bool entries_queued() {
  spin_lock_bh(&veskorin_lock);
  bool queued = !list_empty(&usedentries);
  spin_unlock_bh(&veskorin_lock);
  return queued;
}

namespace {

// Collects the entries of one list as a walk hands them out.
class one_list final : public list_walker {
public:
  void start(u32 /*id*/, u32 /*count*/) override {}
  void entry(const entry_snapshot &e) override { entries.push_back(e); }
  void end() override {}

  std::vector<entry_snapshot> entries;
};

} // namespace

std::vector<entry_snapshot> read_list(u32 id, std::size_t per_piece) {
  one_list read;
  list_cursor at;
  at.list = id;
  at.until = id;
  while (!at.done)
    walk_lists(at, read, per_piece);
  return std::move(read.entries);
}
