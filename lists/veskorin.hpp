// Numbered lists of address ranges and their entries.
//
// Every list is registered in `veskorins`, newest first, and keeps its
// ranges as entries of an interval tree. A list's refcnt counts the rule
// slots that hold it, the entries in its tree, and the control input's
// transient reference while it carries out a record naming the list. Only
// veskorin_put reaching zero, and unloading, free a list; removing an entry
// never does.
//
// The caller of every function here holds veskorin_lock.
#pragma once

#include "boundary/kernel.hpp"
#include "tree/interval.hpp"

#include <type_traits>

struct veskorin {
  list_head link; // in veskorins
  u32 id;
  interval *root; // the list's tree; none while empty
  u32 refcnt;
};
static_assert(std::is_standard_layout_v<veskorin>);

struct veskorin_entry {
  interval node;  // first member: a node the tree returns is the entry
  list_head used; // in usedentries while the entry has an expiry time
  veskorin *list; // the owning list
  u32 dynamic;    // 1 when made by the target, 0 when static
  u32 expires;    // tick of expiry, meaningful only while queued
};
static_assert(std::is_standard_layout_v<veskorin_entry>);
static_assert(offsetof(veskorin_entry, node) == 0);

// Every list, newest first.
extern list_head veskorins;
// The dynamic entries that have an expiry time, in the order in which they
// were last given one. Owns nothing.
extern list_head usedentries;

// The entry whose tree node is `node`.
[[nodiscard]] inline veskorin_entry *veskorin_entry_of(interval *node) {
  return reinterpret_cast<veskorin_entry *>(node);
}

// Returns the list `id` with one more reference, creating it (count 1, empty)
// when there is none; none when a new list was needed and memory ran out.
// Prints nothing.
[[nodiscard]] veskorin *veskorin_get(u32 id);
// Drops one reference the caller holds; frees the list at zero.
void veskorin_put(veskorin *list);
// Frees the list and all its entries, whatever its count. Sends nothing.
void veskorin_free(veskorin *list);
// Returns the entry holding exactly (low, high), existing or new; none when a
// new entry was needed and memory ran out. Only a new entry takes a
// reference on the list.
[[nodiscard]] veskorin_entry *put_in_list(veskorin *list, u32 low, u32 high);
// The two steps of an insertion, for callers that insert themselves:
//
// Descends the list's tree in (low, high) order and returns the slot where
// the pair is stored or belongs: *slot is the entry holding it, or none when
// it is not stored, and then *parent is the last node visited (none for an
// empty tree).
[[nodiscard]] interval **veskorin_descend(veskorin *list, u32 low, u32 high, interval **parent);
// Allocates a zeroed static entry of list for (low, high), links it as a red
// leaf at the empty `slot` below `parent` and rebalances. Takes no reference.
// On no memory prints "veskorin: no mem for new entry" and returns none,
// nothing changed.
[[nodiscard]] veskorin_entry *veskorin_link_new(veskorin *list, interval **slot, interval *parent,
                                                u32 low, u32 high);

// Removes the entry from its list and frees it; drops the entry's reference
// but never frees the list.
void veskorin_remove(veskorin_entry *entry);

// The searches of a list, inline since the containment search runs per
// packet. Both read nothing of the list record but its root and write
// nothing.

// The node of the first entry, in pre-order of the list's tree, whose range
// holds addr (host order), or none.
[[nodiscard]] inline interval *veskorin_lookup(const veskorin *list, u32 addr) {
  return interval_search(list->root, addr);
}

// O(log n). The node of the entry holding exactly (low, high), or none.
[[nodiscard]] inline interval *veskorin_lookup_exact(const veskorin *list, u32 low, u32 high) {
  return interval_search_exact(list->root, low, high);
}
