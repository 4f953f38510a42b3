#include "tests/interval_check.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <vector>

namespace {

std::string name(const interval *node) {
  std::ostringstream out;
  out << '(' << node->low << ',' << node->high << ')';
  return out.str();
}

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
    if (!seen.insert(node).second)
      return fail(name(node) + " is reached twice");
    if (node->parent != parent)
      return fail(name(node) + ": parent link does not name its parent");
    if (node->red > 1)
      return fail(name(node) + ": colour value " + std::to_string(node->red));
    if (node->red && parent && parent->red)
      return fail("red " + name(node) + " has a red parent " + name(parent));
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
    if (left != right)
      return fail("black heights differ below " + name(node) + ": " + std::to_string(left) +
                  " left, " + std::to_string(right) + " right");
    return left + (node->red ? 0 : 1);
  }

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
