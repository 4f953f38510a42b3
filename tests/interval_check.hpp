// Invariant checker and shape printer for interval trees, for tests.
#pragma once

#include <string>

#include "tree/interval.hpp"

// "" when the tree of root slot `root` keeps every invariant, otherwise the
// first one found broken, as text: the root is black and has no parent;
// colours are 0 or 1; no red node has a red child; every path down has the
// same number of black nodes; every child names its parent; every max_high
// is exact; the in-order walk is strictly increasing, and interval_first,
// interval_next, interval_last and interval_prev walk exactly it.
[[nodiscard]] std::string interval_check(interval *const *root);

// The tree in pre-order, for pinning shapes: "(low,high)C" with C being R or
// B, followed by "[left,right]" when the node has a child, "-" standing for
// a missing child. "" for an empty tree.
[[nodiscard]] std::string interval_shape(const interval *root);

// The tree's insertion and removal as plainly as they can be written, with
// the max_high upkeep walking every ancestor up to the root and never
// stopping early: the reference that the tree's own upkeep, which stops at
// the first unchanged value, must agree with node for node.
void interval_insert_full_walk(interval *node, interval **root);
void interval_erase_full_walk(interval *node, interval **root);
