/*
 * Checks and prints interval trees, and gives a second insertion and removal to compare the tree's
 * own with. interval_check rules out a bad root, then a walker recurses over the links, checking
 * them and collecting the nodes in order; that list then serves to judge the pair order and the
 * first, last, next and prev functions. The full-walk functions refresh max_high from the point of
 * change up to the root before they rebalance, so each rotation need only recompute the two nodes
 * it turns.
 */
#include "tests/interval_check.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

std::string name(const interval *node) {
  std::ostringstream out;
  out << '(' << node->low << ',' << node->high << ')';
  return out.str();
}

// Strict, so two nodes with equal pairs fail the order check.
bool pair_less(const interval *a, const interval *b) {
  return a->low < b->low || (a->low == b->low && a->high < b->high);
}

struct walker {
  std::set<const interval *> seen;
  std::vector<const interval *> in_order;
  std::string fault;

  // Checks the subtree of `node`, whose parent must be `parent`, and returns
  // its black height; -1 once a fault is found.
  int walk(const interval *node, const interval *parent) {
    if (!node)
      return 0;
    // Recorded before descending, so a cycle in the links ends as a fault instead of endless
    // recursion.
    if (!seen.insert(node).second)
      return fail(name(node) + " is reached twice");
    if (node->parent != parent)
      return fail(name(node) + ": parent link does not name its parent");
    if (node->red > 1)
      return fail(name(node) + ": colour value " + std::to_string(node->red));
    if (node->red && parent && parent->red)
      return fail("red " + name(node) + " has a red parent " + name(parent));
    // Built from the children's stored values, which the recursion below verifies before this
    // maximum is compared: high 9 over children with 12 and 7 gives 12.
    std::uint32_t max = node->high;
    for (const interval *child : {node->left, node->right})
      if (child)
        max = std::max(max, child->max_high);
    const int left = walk(node->left, node);
    if (left < 0)
      return -1;
    in_order.push_back(node);
    const int right = walk(node->right, node);
    if (right < 0)
      return -1;
    // Children are checked first, so a wrong max_high names the lowest node.
    if (node->max_high != max)
      return fail(name(node) + ": max_high " + std::to_string(node->max_high) + ", should be " +
                  std::to_string(max));
    // A missing child counts as height 0, so a black leaf beside an empty side gives 1 against 0
    // and fails.
    if (left != right)
      return fail("black heights differ below " + name(node) + ": " + std::to_string(left) +
                  " left, " + std::to_string(right) + " right");
    return left + (node->red ? 0 : 1);
  }

  // Keeps the first text only; -1 cannot be mistaken for a height, which is never negative.
  int fail(std::string text) {
    if (fault.empty())
      fault = std::move(text);
    return -1;
  }
};

// The walk from `start` by `step`, at most `limit` nodes and one more.
template <typename Step>
std::vector<const interval *> walk_by(const interval *start, Step step, std::size_t limit) {
  std::vector<const interval *> nodes;
  // The extra node lets a looping or overlong walk end, yet still differ from the expected list.
  for (const interval *node = start; node && nodes.size() <= limit; node = step(node))
    nodes.push_back(node);
  return nodes;
}

} // namespace

std::string interval_check(interval *const *root) {
  const interval *top = *root;
  if (!top) {
    if (interval_first(root) || interval_last(root))
      return "empty tree has a first or last node";
    return "";
  }
  if (top->parent)
    return "root " + name(top) + " has a parent";
  if (top->red)
    return "root " + name(top) + " is red";
  walker w;
  if (w.walk(top, nullptr) < 0)
    return w.fault;
  // Not empty here, since the walk began at a non-null root, so front and back are valid.
  const auto &order = w.in_order;
  for (std::size_t i = 1; i < order.size(); ++i)
    if (!pair_less(order[i - 1], order[i]))
      return "in-order walk not increasing: " + name(order[i]) + " after " + name(order[i - 1]);
  if (interval_first(root) != order.front())
    return "interval_first is not the leftmost node";
  if (interval_last(root) != order.back())
    return "interval_last is not the rightmost node";
  if (walk_by(order.front(), interval_next, order.size()) != order)
    return "walk by interval_next differs from the in-order walk";
  auto backwards = walk_by(order.back(), interval_prev, order.size());
  std::reverse(backwards.begin(), backwards.end());
  if (backwards != order)
    return "walk by interval_prev differs from the in-order walk";
  return "";
}

// A black (5,9) with only a red left child (1,2) gives "(5,9)B[(1,2)R,-]".
std::string interval_shape(const interval *root) {
  if (!root)
    return "";
  std::string text = name(root) + (root->red ? "R" : "B");
  if (root->left || root->right) {
    text += '[';
    text += root->left ? interval_shape(root->left) : "-";
    text += ',';
    text += root->right ? interval_shape(root->right) : "-";
    text += ']';
  }
  return text;
}

// ------------------------------------------------- full-walk reference
// Written with one side as a parameter (false for left, true for right), so
// that each mirror-image case is written once.

namespace {

interval *&child_on(interval *node, bool right) {
  return right ? node->right : node->left;
}

// A missing child counts as black.
bool red(const interval *node) {
  return node && node->red;
}

// Trusts the children's max_high, so callers must work from the bottom up.
void recompute_one(interval *node) {
  std::uint32_t max = node->high;
  if (node->left && node->left->max_high > max)
    max = node->left->max_high;
  if (node->right && node->right->max_high > max)
    max = node->right->max_high;
  node->max_high = max;
}

void recompute_all_up(interval *node) {
  for (; node; node = node->parent)
    recompute_one(node);
}

// Changes only the downward link; the caller sets the parent link of `to`, which may be null.
void hang(interval *parent, const interval *from, interval *to, interval **root) {
  if (!parent)
    *root = to;
  else if (parent->left == from)
    parent->left = to;
  else
    parent->right = to;
}

// Lifts x's child on `side` into x's place: a left rotation at x when
// `side` is right. Recomputes x, then the lifted node.
void lift(interval *x, bool side, interval **root) {
  interval *y = child_on(x, side);
  interval *inner = child_on(y, !side);
  child_on(x, side) = inner;
  if (inner)
    inner->parent = x;
  y->parent = x->parent;
  // Must come before x->parent is overwritten, as it needs x's old parent.
  hang(x->parent, x, y, root);
  child_on(y, !side) = x;
  x->parent = y;
  recompute_one(x);
  recompute_one(y);
}

} // namespace

// Expects `node` already linked as a red leaf with its own max_high set, since the upkeep starts
// at its parent.
void interval_insert_full_walk(interval *node, interval **root) {
  recompute_all_up(node->parent);
  while (node->parent && node->parent->red) {
    interval *parent = node->parent;
    interval *gparent = parent->parent;
    // A red parent is never the root, which is black, so the grandparent exists.
    const bool side = parent == gparent->right;
    interval *uncle = child_on(gparent, !side);
    // Recolouring keeps the black heights and moves a possible red pair two levels up.
    if (red(uncle)) {
      uncle->red = 0;
      parent->red = 0;
      gparent->red = 1;
      node = gparent;
      continue;
    }
    // An inner grandchild is first turned to the outside; the swap then restores which of the two
    // is the parent.
    if (node == child_on(parent, !side)) {
      lift(parent, !side, root);
      std::swap(node, parent);
    }
    parent->red = 0;
    gparent->red = 1;
    lift(gparent, side, root);
    break;
  }
  (*root)->red = 0;
}

void interval_erase_full_walk(interval *node, interval **root) {
  interval *child;
  // Kept apart from `child`, which may be null and then cannot name its parent.
  interval *parent;
  std::uint32_t removed_red;
  if (!node->left || !node->right) {
    child = node->left ? node->left : node->right;
    parent = node->parent;
    removed_red = node->red;
    if (child)
      child->parent = parent;
    hang(parent, node, child, root);
  } else {
    interval *succ = node->right;
    while (succ->left)
      succ = succ->left;
    child = succ->right;
    parent = succ->parent;
    removed_red = succ->red;
    if (child)
      child->parent = parent;
    hang(parent, succ, child, root);
    // The successor was node's own right child, so the parent to start from is the successor
    // itself; node->right already holds `child` by now.
    if (parent == node)
      parent = succ;
    succ->parent = node->parent;
    succ->red = node->red;
    succ->right = node->right;
    succ->left = node->left;
    hang(node->parent, node, succ, root);
    succ->left->parent = succ;
    if (succ->right)
      succ->right->parent = succ;
  }
  recompute_all_up(parent);
  // Taking out a red node changes no black height.
  if (removed_red)
    return;
  interval *x = child;
  while (!red(x) && x != *root) {
    // The side of x is one black node short, so its sibling cannot be null.
    const bool xside = parent->left != x;
    interval *w = child_on(parent, !xside);
    // Turning a red sibling up gives x a black one, which the cases below need.
    if (w->red) {
      w->red = 0;
      parent->red = 1;
      lift(parent, !xside, root);
      w = child_on(parent, !xside);
    }
    // Reddening the sibling evens both sides but leaves the whole subtree one short, so the
    // shortage moves up to the parent.
    if (!red(w->left) && !red(w->right)) {
      w->red = 1;
      x = parent;
      parent = x->parent;
      continue;
    }
    // Only the near nephew is red; lifting it puts a red node on the far side for the last
    // rotation.
    if (!red(child_on(w, !xside))) {
      if (interval *near = child_on(w, xside))
        near->red = 0;
      w->red = 1;
      lift(w, xside, root);
      w = child_on(parent, !xside);
    }
    w->red = parent->red;
    parent->red = 0;
    if (interval *far = child_on(w, !xside))
      far->red = 0;
    lift(parent, !xside, root);
    // The shortage is made good, and this ends the loop.
    x = *root;
  }
  // Blackening a red x supplies the missing black node.
  if (x)
    x->red = 0;
}
