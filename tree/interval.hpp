// The interval tree: a red-black tree of closed ranges of IPv4 addresses
// (host order), ordered by (low, high) as unsigned numbers, in which every
// node also holds the largest `high` of its subtree.
//
// The tree is intrusive: the caller embeds the node as the first member of
// its record, descends itself, links a red leaf and asks the tree to
// rebalance (see "Inserting" below). It never allocates, frees, copies or
// locks; it never moves a range from one node to another, so a node pointer
// stays valid across the insertion and removal of other nodes. Every
// operation is iterative and uses constant extra space.
#pragma once

#include <cstdint>
#include <type_traits>

struct interval {
  interval *parent;      // none for the root
  std::uint32_t red;     // 1 red, 0 black
  interval *right;       // larger pairs
  interval *left;        // smaller pairs
  std::uint32_t low;     // first address of the range
  std::uint32_t high;    // last address of the range, included
  std::uint32_t max_high; // largest `high` in this subtree
};
static_assert(std::is_standard_layout_v<interval>);

// Inserting the range (low, high) into the tree of root slot S:
//  1. descend from *S: a smaller low goes left, a larger right; with equal
//     low, a smaller high goes left, a larger right; equal pairs: the range
//     is stored already, use that node;
//  2. prepare the node: parent = last node visited (none for an empty
//     tree), red = 1, no children, low and high, max_high = high;
//  3. store it in the empty child slot where the descent ended (S itself
//     for an empty tree);
//  4. interval_insert(node, S).

// O(log n). The node with the smallest pair, or none.
[[nodiscard]] interval *interval_first(interval *const *root);
// O(log n). The node with the largest pair, or none.
[[nodiscard]] interval *interval_last(interval *const *root);
// O(log n), amortised O(1). In-order successor, or none after the last.
[[nodiscard]] interval *interval_next(const interval *node);
// O(log n), amortised O(1). In-order predecessor, or none before the first.
[[nodiscard]] interval *interval_prev(const interval *node);

// O(log n). Restores the invariants after `node` was linked as a red leaf by
// the insertion protocol: recomputes every ancestor up to the root, then
// rebalances (at most two rotations).
void interval_insert(interval *node, interval **root);
// O(log n). Takes `node` out of the tree and restores the invariants (at most
// three rotations). The node's own fields are left as they were.
void interval_erase(interval *node, interval **root);

// The candidate after `node` in the containment walk for `addr`: a pre-order
// walk that skips every subtree whose max_high is below addr and the right
// subtree of every node whose low is above addr. None when the walk ends.
[[nodiscard]] interval *interval_next_prune(const interval *node, std::uint32_t addr);

// The first node, in pre-order of the whole tree, whose range holds `addr`,
// or none. `root` is the tree's root (none for an empty tree).
[[nodiscard]] interval *interval_search(interval *root, std::uint32_t addr);
// The node holding exactly (low, high), or none.
[[nodiscard]] interval *interval_search_exact(interval *root, std::uint32_t low, std::uint32_t high);

// The containment search of a list: reads nothing of the list record but
// its `root`.
template <typename List>
[[nodiscard]] inline interval *veskorin_lookup(const List *list, std::uint32_t addr) {
  return interval_search(list->root, addr);
}

// The exact search of a list: reads nothing of the list record but its `root`.
template <typename List>
[[nodiscard]] inline interval *veskorin_lookup_exact(const List *list, std::uint32_t low,
                                                     std::uint32_t high) {
  return interval_search_exact(list->root, low, high);
}
