// The interval tree: a red-black tree of closed ranges of IPv4 addresses
// (host order), ordered by (low, high) as unsigned numbers, in which every
// node also holds the largest `high` of its subtree.
//
// The tree is intrusive: the caller embeds the node as the first member of
// its record, descends itself, links a red leaf and asks the tree to
// rebalance (see "Inserting" below). It never allocates, frees, copies or
// locks; it never moves a range from one node to another, so a node pointer
// stays valid across the insertion and removal of other nodes. Every
// operation is iterative and uses constant extra space. The tree writes only
// parent, red, right, left and max_high, only of nodes that are in it, and
// never does arithmetic on an address: only unsigned comparisons.
//
// A tree is designated by its root slot, the pointer to its root node (none
// while the tree is empty). Operations that may change the root get the
// slot's address; the searches get the root itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct interval {
  interval *parent;       // none for the root
  std::uint32_t red;      // 1 red, 0 black; nothing else is ever stored
  interval *right;        // larger pairs
  interval *left;         // smaller pairs
  std::uint32_t low;      // first address of the range
  std::uint32_t high;     // last address of the range, included
  std::uint32_t max_high; // largest `high` in this subtree
};
static_assert(std::is_standard_layout_v<interval>);

// Inserting the range (low, high) into the tree of root slot S:
//  1. descend from *S: a smaller low goes left, a larger right; with equal
//     low, a smaller high goes left, a larger right; equal pairs: the range
//     is stored already, use that node and link nothing;
//  2. prepare the node: parent = last node visited (none for an empty
//     tree), red = 1, no children, low and high, max_high = high;
//  3. store it in the empty child slot where the descent ended (S itself
//     for an empty tree);
//  4. interval_insert(node, S).

// O(height), writes nothing. Step 1: the slot of the root slot's tree where
// (low, high) is stored (*slot is its node) or belongs (*slot is none, and
// *parent is the last node visited: none for an empty tree).
[[nodiscard]] inline interval **interval_find_slot(interval **root, std::uint32_t low,
                                                   std::uint32_t high, interval **parent) {
  interval **slot = root;
  *parent = nullptr;
  while (*slot) {
    interval *node = *slot;
    if (low < node->low || (low == node->low && high < node->high))
      slot = &node->left;
    else if (low > node->low || high > node->high)
      slot = &node->right;
    else
      break;
    *parent = node;
  }
  return slot;
}

// O(1). Steps 2 and 3: makes `node` a red leaf holding (low, high) below
// `parent` and stores it in the empty `slot` that interval_find_slot gave;
// interval_insert must follow before the tree is used again.
inline void interval_link_node(interval *node, std::uint32_t low, std::uint32_t high,
                               interval *parent, interval **slot) {
  node->parent = parent;
  node->red = 1;
  node->right = nullptr;
  node->left = nullptr;
  node->low = low;
  node->high = high;
  node->max_high = high;
  *slot = node;
}

// O(log n), writes nothing. The node with the smallest pair, or none.
[[nodiscard]] interval *interval_first(interval *const *root);
// O(log n), writes nothing. The node with the largest pair, or none.
[[nodiscard]] interval *interval_last(interval *const *root);
// O(log n), amortised O(1) over a walk; writes nothing. In-order successor,
// or none after the last node.
[[nodiscard]] interval *interval_next(const interval *node);
// O(log n), amortised O(1) over a walk; writes nothing. In-order
// predecessor, or none before the first node.
[[nodiscard]] interval *interval_prev(const interval *node);

// O(log n), at most two rotations; never touches low or high. Restores the
// invariants after `node` was linked as a red leaf by the insertion
// protocol: brings max_high up to date on the path up, stopping where a
// value no longer changes, then rebalances.
void interval_insert(interval *node, interval **root);
// O(log n), at most three rotations; never writes `node` once it is out.
// Takes `node` out of the tree and restores the invariants; the node's own
// fields are left as they were when it came out, and the caller owns it.
void interval_erase(interval *node, interval **root);

// ------------------------------------------------------------- searches
// Inline: the containment search runs per packet.
//
// The containment walk for an address is a pre-order walk (node, left
// subtree, right subtree) that skips every subtree whose max_high is below
// the address and the right subtree of every node whose low is above it.
// interval_next_prune gives its candidates one at a time and is the
// reference: the containment search starts at the root, whatever the root's
// max_high, and returns the first candidate that holds the address. With
// every max_high exact, that is the first node in pre-order of the whole
// tree that holds it. interval_search is that search, tuned; the tree tests
// compare it with the walk.

// O(height), writes nothing. Climbing from `node`: the right child of the
// nearest ancestor that has one, is not on the way up, and whose low is not
// above addr; none when the climb passes the root.
[[nodiscard]] inline interval *interval_prune_climb(const interval *node, std::uint32_t addr) {
  for (const interval *below = node, *up = node->parent; up; below = up, up = up->parent) {
    if (up->right && up->right != below && addr >= up->low)
      return up->right;
  }
  return nullptr;
}

// O(height), writes nothing. `next` if none or if its subtree reaches addr;
// otherwise the first candidate whose subtree does, climbing past each whole
// subtree that ends below addr. None when a climb passes the root.
[[nodiscard]] inline interval *interval_prune_skip(interval *next, std::uint32_t addr) {
  while (next && next->max_high < addr)
    next = interval_prune_climb(next, addr);
  return next;
}

// O(height), writes nothing. The candidate after `node` in the containment
// walk for `addr`; `node`'s own max_high is never tested. The candidate need
// not hold addr. None when the walk ends.
[[nodiscard]] inline interval *interval_next_prune(const interval *node, std::uint32_t addr) {
  interval *next;
  if (node->left)
    next = node->left;
  else if (addr >= node->low && node->right)
    next = node->right;
  else
    next = interval_prune_climb(node, addr);
  return interval_prune_skip(next, addr);
}

// Asks the cache for the fields of a node that the walk may test next: its
// children and its range with max_high, which may lie on two cache lines. A
// hint only: it reads and writes nothing, so none is a valid argument; the
// addresses are formed as integers for that reason.
inline void interval_prefetch(const interval *node) {
  const auto at = reinterpret_cast<std::uintptr_t>(node);
  __builtin_prefetch(reinterpret_cast<const void *>(at + offsetof(interval, right)));
  __builtin_prefetch(reinterpret_cast<const void *>(at + offsetof(interval, max_high)));
}

// The candidate after `node` when neither of its children is one (each is
// absent, skipped, or, for the right one, not a candidate since node's low
// is above addr): the climbs of interval_next_prune. Climbing from a child
// of `node` passes `node` without taking anything there, so it is the climb
// from `node`. Made only while `pending` says that one can find something
// (see interval_search).
[[nodiscard]] inline interval *interval_search_climb(const interval *node, std::uint32_t addr,
                                                     bool pending) {
  if (!pending)
    return nullptr;
  return interval_prune_skip(interval_prune_climb(node, addr), addr);
}

// Writes nothing. The first candidate of the walk from `root` that holds addr, or none.
[[nodiscard]] inline interval *interval_search(interval *root, std::uint32_t addr) {
  // The walk of interval_next_prune, candidate for candidate, with what the
  // walk knows on its way down put to use:
  //  - the candidate after a node is its left child, else its right child,
  //    else one that a climb finds; a skipped left child is climbed from
  //    through its known parent, so its parent link is not read;
  //  - `pending` is false while no ancestor whose left subtree holds the
  //    node has a right child and a low not above addr; a climb then finds
  //    none and is not made. It is never false while such an ancestor
  //    exists; after a climb it stays set, as the climb has left the
  //    ancestors unknown. Among disjoint ranges it is never set;
  //  - both children are prefetched as soon as the node is read, so that
  //    the right child is on its way while the left child's max_high is
  //    tested.
  interval *node = root;
  bool pending = false;
  while (node) {
    if ((node->low <= addr) & (addr <= node->high))
      return node;
    interval *left = node->left;
    interval *right = node->right;
    interval_prefetch(left);
    interval_prefetch(right);
    const bool take_left = left && left->max_high >= addr;
    // The right subtree is the walk's candidate after the left one.
    const bool right_next = (right != nullptr) & (addr >= node->low);
    pending |= take_left & right_next;
    interval *next = take_left ? left : right_next ? right : nullptr;
    // A left child taken has passed the test already.
    if (!next || next->max_high < addr)
      next = interval_search_climb(node, addr, pending);
    node = next;
  }
  return nullptr;
}

// O(log n), writes nothing. The node holding exactly (low, high), or none;
// the descent of the insertion protocol.
[[nodiscard]] inline interval *interval_search_exact(interval *root, std::uint32_t low,
                                                     std::uint32_t high) {
  interval *node = root;
  while (node) {
    if (low < node->low)
      node = node->left;
    else if (low > node->low)
      node = node->right;
    else if (high < node->high)
      node = node->left;
    else if (high > node->high)
      node = node->right;
    else
      return node;
  }
  return nullptr;
}
