// The interval tree's iteration, insertion and removal. Every function here
// is iterative, climbs by the parent links and uses constant extra space;
// none allocates, and none writes low or high. The searches are inline in
// the header.
#include "tree/interval.hpp"

namespace {

// O(1). None counts as black.
inline bool is_red(const interval *node) {
  return node && node->red;
}

// O(1). Sets max_high from the node's own high and its children's max_high;
// exact only when the children's values are.
inline void recompute(interval *node) {
  std::uint32_t max = node->high;
  if (node->left && node->left->max_high > max)
    max = node->left->max_high;
  if (node->right && node->right->max_high > max)
    max = node->right->max_high;
  node->max_high = max;
}

/*
 * The upkeep of max_high after a link or a removal stops at the first
 * ancestor whose value does not change, and leaves exactly the values that
 * recomputing every ancestor up to the root would. Recomputing a node reads
 * only its own high and its children's max_high, and every value was exact
 * before the change; so once one node's value comes out as it was, its
 * parent's inputs are all as they were, and so are the values of every node
 * above. The fix-ups that follow read no max_high, so links and colours
 * come out the same as well.
 */

// O(height). After a leaf of `high` was linked below `node`: every ancestor
// from `node` up now covers `high`. Each value only grows, to `high`
// exactly (the leaf's value meets the old value of its subtree), and the
// walk stops at the first ancestor that covered `high` already.
void cover_to_root(interval *node, std::uint32_t high) {
  for (; node && node->max_high < high; node = node->parent)
    node->max_high = high;
}

// O(height). Recomputes `node` and its ancestors up to `stop` (excluded, or
// the root when none), and ends after the first whose value did not
// change.
void recompute_upward(interval *node, const interval *stop) {
  for (; node != stop; node = node->parent) {
    const std::uint32_t before = node->max_high;
    recompute(node);
    if (node->max_high == before)
      return;
  }
}

// O(1). Whether taking out a subtree whose max_high was `removed` may
// change the value of `parent`, the node it hung from (none: nothing above
// to change). Below the parent's exact value, the subtree gave it nothing:
// the parent's value, and so every value above it, stays as it is, and the
// walk up need not start, nor read the parent's other child.
inline bool holds_max_of(const interval *parent, std::uint32_t removed) {
  return parent && removed >= parent->max_high;
}

// O(1). Hangs `to` where `from` hangs under `parent`, or puts it in the root
// slot when `parent` is none. Writes only that child link or the slot.
inline void replace_child(interval *parent, const interval *from, interval *to, interval **root) {
  if (!parent)
    *root = to;
  else if (parent->left == from)
    parent->left = to;
  else
    parent->right = to;
}

/*
 * O(1), recomputes x and gives y the value x had. Left rotation at x, whose
 * right child is y:
 *
 *        |                    |
 *        x                    y
 *       / \                  / \
 *      a   y       -->      x   c
 *         / \              / \
 *        b   c            a   b
 *
 * b changes sides; y takes x's place. y's subtree now holds exactly the
 * nodes that x's held, so y takes x's value as it was, without reading c;
 * no other max_high changes. Every value is exact whenever the tree rotates.
 */
inline void rotate_left(interval *x, interval **root) {
  interval *y = x->right;
  x->right = y->left;
  if (y->left)
    y->left->parent = x;
  y->parent = x->parent;
  replace_child(x->parent, x, y, root);
  y->left = x;
  x->parent = y;
  y->max_high = x->max_high;
  recompute(x);
}

/*
 * O(1), recomputes x and gives y the value x had. Right rotation at x, whose
 * left child is y:
 *
 *          |                |
 *          x                y
 *         / \              / \
 *        y   c    -->     a   x
 *       / \                  / \
 *      a   b                b   c
 */
inline void rotate_right(interval *x, interval **root) {
  interval *y = x->left;
  x->left = y->right;
  if (y->right)
    y->right->parent = x;
  y->parent = x->parent;
  replace_child(x->parent, x, y, root);
  y->right = x;
  x->parent = y;
  y->max_high = x->max_high;
  recompute(x);
}

// O(height). The leftmost node of the subtree headed by `node`.
inline interval *leftmost(interval *node) {
  while (node->left)
    node = node->left;
  return node;
}

// O(height). The rightmost node of the subtree headed by `node`.
inline interval *rightmost(interval *node) {
  while (node->right)
    node = node->right;
  return node;
}

// O(log n), at most two rotations. Red-black rebalancing after a red leaf
// was linked.
void insert_fixup(interval *node, interval **root) {
  // Loop invariant: node is red, and only node and its parent may break the
  // no-red-red rule.
  while (node->parent && node->parent->red) {
    interval *parent = node->parent;
    interval *gparent = parent->parent; // exists: the root is black
    if (parent == gparent->left) {
      interval *uncle = gparent->right;
      if (is_red(uncle)) {
        uncle->red = 0;
        parent->red = 0;
        gparent->red = 1;
        node = gparent;
        continue;
      }
      if (node == parent->right) {
        rotate_left(parent, root);
        interval *down = parent; // the former parent is now node's left child
        parent = node;
        node = down;
      }
      parent->red = 0;
      gparent->red = 1;
      rotate_right(gparent, root);
      break; // node's parent is black now
    }
    interval *uncle = gparent->left;
    if (is_red(uncle)) {
      uncle->red = 0;
      parent->red = 0;
      gparent->red = 1;
      node = gparent;
      continue;
    }
    if (node == parent->left) {
      rotate_right(parent, root);
      interval *down = parent;
      parent = node;
      node = down;
    }
    parent->red = 0;
    gparent->red = 1;
    rotate_left(gparent, root);
    break;
  }
}

// O(1), at most two rotations. One step of the removal fix-up where x
// (possibly none) is *parent's left child and its side is one black short.
// Returns the next x and sets *parent to its parent; returns the root when
// the fix-up is complete.
interval *erase_fixup_left(interval **parent, interval **root) {
  interval *p = *parent;
  interval *w = p->right; // exists: its side is at least one black deeper
  if (w->red) {
    w->red = 0;
    p->red = 1;
    rotate_left(p, root);
    w = p->right;
  }
  if (!is_red(w->left) && !is_red(w->right)) {
    w->red = 1;
    *parent = p->parent;
    return p;
  }
  if (!is_red(w->right)) {
    if (w->left)
      w->left->red = 0;
    w->red = 1;
    rotate_right(w, root);
    w = p->right;
  }
  w->red = p->red;
  p->red = 0;
  if (w->right)
    w->right->red = 0;
  rotate_left(p, root);
  return *root;
}

// The mirror image of erase_fixup_left: x (possibly none) is *parent's
// right child.
interval *erase_fixup_right(interval **parent, interval **root) {
  interval *p = *parent;
  interval *w = p->left;
  if (w->red) {
    w->red = 0;
    p->red = 1;
    rotate_right(p, root);
    w = p->left;
  }
  if (!is_red(w->left) && !is_red(w->right)) {
    w->red = 1;
    *parent = p->parent;
    return p;
  }
  if (!is_red(w->left)) {
    if (w->right)
      w->right->red = 0;
    w->red = 1;
    rotate_left(w, root);
    w = p->left;
  }
  w->red = p->red;
  p->red = 0;
  if (w->left)
    w->left->red = 0;
  rotate_right(p, root);
  return *root;
}

// O(log n), at most three rotations. Red-black rebalancing after a black
// node came out above x (possibly none), whose parent is `parent`.
void erase_fixup(interval *x, interval *parent, interval **root) {
  // Loop invariant: every path through x has one black node too few. When x
  // is none, the side it stands for is the parent's side without a child:
  // the other side holds at least one black node, so it is not empty.
  while (!is_red(x) && x != *root) {
    if (parent->left == x)
      x = erase_fixup_left(&parent, root);
    else
      x = erase_fixup_right(&parent, root);
  }
  if (x)
    x->red = 0;
}

// O(1). Puts `succ`, already taken out, in `node`'s place: its links and
// colour become node's, and node's children and parent point to it. Reads
// `node`, never writes it.
void take_place(interval *succ, const interval *node, interval **root) {
  succ->parent = node->parent;
  succ->red = node->red;
  succ->right = node->right;
  succ->left = node->left;
  replace_child(node->parent, node, succ, root);
  succ->left->parent = succ;
  if (succ->right)
    succ->right->parent = succ;
}

} // namespace

interval *interval_first(interval *const *root) {
  return *root ? leftmost(*root) : nullptr;
}

interval *interval_last(interval *const *root) {
  return *root ? rightmost(*root) : nullptr;
}

interval *interval_next(const interval *node) {
  if (node->right)
    return leftmost(node->right);
  interval *up = node->parent;
  while (up && node == up->right) {
    node = up;
    up = up->parent;
  }
  return up;
}

interval *interval_prev(const interval *node) {
  if (node->left)
    return rightmost(node->left);
  interval *up = node->parent;
  while (up && node == up->left) {
    node = up;
    up = up->parent;
  }
  return up;
}

void interval_insert(interval *node, interval **root) {
  // node's own max_high, its high, is exact already.
  cover_to_root(node->parent, node->high);
  insert_fixup(node, root);
  (*root)->red = 0;
}

void interval_erase(interval *node, interval **root) {
  interval *child;  // what takes the removal point's place, possibly none
  interval *parent; // its parent afterwards, where the walk up starts
  std::uint32_t removed_red;
  if (!node->left || !node->right) {
    // node itself is the removal point.
    child = node->left ? node->left : node->right;
    parent = node->parent;
    removed_red = node->red;
    if (child)
      child->parent = parent;
    replace_child(parent, node, child, root);
    if (holds_max_of(parent, node->max_high))
      recompute_upward(parent, nullptr);
  } else {
    // The successor is the removal point; it then moves up into node's
    // place, keeping its own range.
    interval *succ = leftmost(node->right);
    child = succ->right;
    parent = succ->parent;
    removed_red = succ->red;
    if (child)
      child->parent = parent;
    replace_child(parent, succ, child, root);
    const bool below_changes = parent != node && holds_max_of(parent, succ->max_high);
    if (parent == node)
      parent = succ;
    take_place(succ, node, root);
    // Below its new place the walk may stop early; succ itself holds a
    // value from its old place and is always recomputed. Above it, the
    // value to compare with is the one node held there.
    if (below_changes)
      recompute_upward(parent, succ);
    recompute(succ);
    if (succ->max_high != node->max_high)
      recompute_upward(succ->parent, nullptr);
  }
  if (!removed_red)
    erase_fixup(child, parent, root);
}
