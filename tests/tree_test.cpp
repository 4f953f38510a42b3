// The interval tree: pinned shapes and search results for small trees, the
// edges of the address space, and random sequences checked after every step
// against a plain vector of ranges, the reference walk of the containment
// search and a pre-order scan of the whole tree; and the upkeep of max_high
// against a reference that walks every ancestor to the root.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/interval_check.hpp"
#include "tree/interval.hpp"

namespace {

constexpr std::uint32_t ALL = 0xffffffff; // 255.255.255.255

using range = std::pair<std::uint32_t, std::uint32_t>;

// A record carrying the node as its first member, as list entries do.
struct entry {
  interval node;
  std::uint32_t tag;
};
static_assert(std::is_standard_layout_v<entry>);
static_assert(offsetof(entry, node) == 0);

// A tree and the records it holds. The tree itself never allocates: the bed
// owns the records and frees each one as soon as it is out of the tree, so
// that the sanitizer catches any later touch.
class tree_bed {
public:
  interval *root = nullptr; // the tree's root slot

  // The insertion protocol. Returns the node holding (low, high); `linked`
  // tells whether it was linked now or was stored already.
  interval *put(std::uint32_t low, std::uint32_t high, bool *linked = nullptr) {
    interval *parent;
    interval **slot = interval_find_slot(&root, low, high, &parent);
    if (*slot) {
      if (linked)
        *linked = false;
      return *slot;
    }
    auto record = std::make_unique<entry>();
    interval *node = &record->node;
    records.push_back(std::move(record));
    interval_link_node(node, low, high, parent, slot);
    interval_insert(node, &root);
    if (linked)
      *linked = true;
    return node;
  }

  // Takes the node out and frees its record.
  void take(interval *node) {
    interval_erase(node, &root);
    auto held = std::find_if(records.begin(), records.end(),
                             [node](const auto &record) { return &record->node == node; });
    ASSERT_NE(held, records.end());
    records.erase(held);
  }

  [[nodiscard]] interval *find(range r) const {
    return interval_search_exact(root, r.first, r.second);
  }
  [[nodiscard]] interval *holding(std::uint32_t addr) const { return interval_search(root, addr); }
  [[nodiscard]] std::size_t size() const { return records.size(); }
  [[nodiscard]] std::string check() const { return interval_check(&root); }
  [[nodiscard]] std::string shape() const { return interval_shape(root); }

  [[nodiscard]] std::vector<range> in_order() const {
    std::vector<range> pairs;
    for (const interval *node = interval_first(&root); node; node = interval_next(node))
      pairs.emplace_back(node->low, node->high);
    return pairs;
  }

  // Inserts every range in order, checking the tree after each.
  void put_all(const std::vector<range> &ranges) {
    for (auto [low, high] : ranges) {
      bool linked = false;
      put(low, high, &linked);
      EXPECT_TRUE(linked) << low << "," << high;
      ASSERT_EQ(check(), "");
    }
  }

private:
  std::vector<std::unique_ptr<entry>> records;
};

std::optional<range> pair_of(const interval *node) {
  if (!node)
    return std::nullopt;
  return range{node->low, node->high};
}

bool holds(const interval *node, std::uint32_t addr) {
  return node->low <= addr && addr <= node->high;
}

// The containment search as the reference walk: from the root, each
// candidate that interval_next_prune gives in turn, up to the first one that
// holds addr.
const interval *first_holding_in_walk(const interval *root, std::uint32_t addr) {
  const interval *node = root;
  while (node && !holds(node, addr))
    node = interval_next_prune(node, addr);
  return node;
}

// The first node in pre-order (node, left subtree, right subtree) of the
// whole tree that holds addr, by visiting every node.
const interval *first_holding_in_preorder(const interval *root, std::uint32_t addr) {
  std::vector<const interval *> stack;
  if (root)
    stack.push_back(root);
  while (!stack.empty()) {
    const interval *node = stack.back();
    stack.pop_back();
    if (holds(node, addr))
      return node;
    if (node->right)
      stack.push_back(node->right);
    if (node->left)
      stack.push_back(node->left);
  }
  return nullptr;
}

TEST(interval_tree, empty_tree_yields_none) {
  tree_bed bed;
  EXPECT_EQ(bed.check(), "");
  EXPECT_EQ(interval_first(&bed.root), nullptr);
  EXPECT_EQ(interval_last(&bed.root), nullptr);
  for (std::uint32_t addr : {0u, 1u, 0x0a000001u, ALL})
    EXPECT_EQ(bed.holding(addr), nullptr) << addr;
  EXPECT_EQ(bed.find({0, 0}), nullptr);
  EXPECT_EQ(bed.find({0, ALL}), nullptr);
}

TEST(interval_tree, one_node_holds_exactly_its_range) {
  const range cases[] = {{10, 20}, {7, 7}, {0, 0}, {ALL, ALL}, {0, ALL}, {0x0a000000, 0x0a0000ff}};
  for (auto [low, high] : cases) {
    SCOPED_TRACE(testing::Message() << "(" << low << "," << high << ")");
    tree_bed bed;
    interval *node = bed.put(low, high);
    ASSERT_EQ(bed.check(), "");
    EXPECT_EQ(bed.root, node);
    EXPECT_EQ(node->parent, nullptr);
    EXPECT_EQ(node->red, 0u);
    EXPECT_EQ(node->max_high, high);
    EXPECT_EQ(interval_next(node), nullptr);
    EXPECT_EQ(interval_prev(node), nullptr);
    EXPECT_EQ(bed.find({low, high}), node);
    EXPECT_EQ(bed.holding(low), node);
    EXPECT_EQ(bed.holding(high), node);
    EXPECT_EQ(bed.holding(low + (high - low) / 2), node);
    if (low > 0) {
      EXPECT_EQ(bed.holding(low - 1), nullptr);
    }
    if (high < ALL) {
      EXPECT_EQ(bed.holding(high + 1), nullptr);
    }
    bed.take(node);
    EXPECT_EQ(bed.root, nullptr);
    EXPECT_EQ(bed.check(), "");
  }
}

TEST(interval_tree, duplicate_insert_ends_at_stored_node) {
  tree_bed bed;
  bed.put_all({{5, 7}, {1, 9}, {5, 9}, {8, 8}, {3, 3}});
  const std::string before = bed.shape();
  for (range r : bed.in_order()) {
    bool linked = true;
    interval *stored = bed.find(r);
    EXPECT_EQ(bed.put(r.first, r.second, &linked), stored);
    EXPECT_FALSE(linked);
  }
  EXPECT_EQ(bed.size(), 5u);
  EXPECT_EQ(bed.shape(), before);
  EXPECT_EQ(bed.check(), "");
}

TEST(interval_tree, same_low_is_ordered_by_high) {
  const std::vector<range> sorted = {{4, 100}, {5, 7}, {5, 9}, {5, 12}, {6, 6}};
  std::vector<range> order = sorted;
  do {
    tree_bed bed;
    bed.put_all(order);
    EXPECT_EQ(bed.in_order(), sorted);
    for (range r : sorted)
      EXPECT_EQ(pair_of(bed.find(r)), r);
    EXPECT_EQ(bed.find({5, 8}), nullptr);
    EXPECT_EQ(bed.find({5, 100}), nullptr);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Axis 0 … 120; (100,50) runs backwards and holds nothing:
//   10-20  30-40  45  60-70  50<-100
TEST(interval_tree, inverted_range_is_stored_but_holds_nothing) {
  const std::vector<range> plain = {{10, 20}, {30, 40}, {60, 70}, {45, 45}};
  tree_bed with, without;
  without.put_all(plain);
  with.put_all({{10, 20}, {30, 40}, {100, 50}, {60, 70}, {45, 45}});
  interval *inverted = with.find({100, 50});
  ASSERT_NE(inverted, nullptr);
  EXPECT_EQ(with.in_order(),
            (std::vector<range>{{10, 20}, {30, 40}, {45, 45}, {60, 70}, {100, 50}}));
  for (std::uint32_t addr = 0; addr <= 120; ++addr) {
    EXPECT_NE(with.holding(addr), inverted) << addr;
    EXPECT_EQ(pair_of(with.holding(addr)), pair_of(without.holding(addr))) << addr;
  }
  with.take(inverted);
  EXPECT_EQ(with.check(), "");
  EXPECT_EQ(with.find({100, 50}), nullptr);
  EXPECT_EQ(with.in_order(), without.in_order());
}

TEST(interval_tree, lowest_and_highest_addresses) {
  struct edge_case {
    std::vector<range> stored;
    std::uint32_t addr;
    std::optional<range> found;
  };
  const std::vector<range> ends = {{0, 0}, {ALL, ALL}};
  const edge_case cases[] = {
      {{{0, ALL}}, 0, range{0, ALL}},
      {{{0, ALL}}, 1, range{0, ALL}},
      {{{0, ALL}}, 0x80000000, range{0, ALL}},
      {{{0, ALL}}, ALL - 1, range{0, ALL}},
      {{{0, ALL}}, ALL, range{0, ALL}},
      {{{ALL, ALL}}, ALL, range{ALL, ALL}},
      {{{ALL, ALL}}, ALL - 1, std::nullopt},
      {{{ALL, ALL}}, 0, std::nullopt},
      {ends, 0, range{0, 0}},
      {ends, ALL, range{ALL, ALL}},
      {ends, 1, std::nullopt},
      {ends, ALL - 1, std::nullopt},
      {ends, 0x7fffffff, std::nullopt},
      {ends, 0x80000000, std::nullopt},
      // Ranges across the sign bit: only unsigned comparisons order them.
      {{{0x7fffffff, 0x80000000}, {0x80000001, ALL}, {1, 2}},
       0x80000000,
       range{0x7fffffff, 0x80000000}},
      {{{0x7fffffff, 0x80000000}, {0x80000001, ALL}, {1, 2}}, 0x90000000, range{0x80000001, ALL}},
      {{{0x7fffffff, 0x80000000}, {0x80000001, ALL}, {1, 2}}, 3, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "address " << c.addr << ", " << c.stored.size() << " ranges");
    tree_bed bed;
    bed.put_all(c.stored);
    EXPECT_EQ(pair_of(bed.holding(c.addr)), c.found);
    for (range r : c.stored)
      EXPECT_EQ(pair_of(bed.find(r)), r);
  }
}

// Axis 0 … 100:
//   (10,100)  ##########################
//   (50,60)               ####
//   (52,70)                ######
//   (55,55)                  #
TEST(interval_tree, nested_ranges_shape_and_preorder_tie_break) {
  tree_bed bed;
  bed.put_all({{50, 60}, {10, 100}, {55, 55}, {52, 70}});
  EXPECT_EQ(bed.shape(), "(50,60)B[(10,100)B,(55,55)B[(52,70)R,-]]");
  EXPECT_EQ(bed.root->max_high, 100u);
  EXPECT_EQ(bed.find({55, 55})->max_high, 70u);
  const std::pair<std::uint32_t, std::optional<range>> searches[] = {
      {52, range{50, 60}},   {55, range{50, 60}},  {58, range{50, 60}},
      {65, range{10, 100}},  {80, range{10, 100}}, {10, range{10, 100}},
      {100, range{10, 100}}, {9, std::nullopt},    {101, std::nullopt},
  };
  for (auto [addr, found] : searches)
    EXPECT_EQ(pair_of(bed.holding(addr)), found) << addr;
}

// From the root: the left subtree first, skipped when its max_high is below
// the address; the right subtree only when the root's low is not above the
// address. The candidate need not hold the address itself.
//   axis 0 … 80:  (10,12) left of the root (50,50), (70,80) right of it.
TEST(interval_tree, next_prune_skips_subtrees) {
  struct prune_case {
    std::vector<range> stored;
    std::uint32_t addr;
    std::optional<range> next;
  };
  const std::vector<range> both = {{50, 50}, {10, 12}, {70, 80}};
  const std::vector<range> right_only = {{50, 50}, {70, 80}};
  const prune_case cases[] = {
      {both, 75, range{70, 80}},      {both, 11, range{10, 12}},
      {both, 13, std::nullopt},       {both, 40, std::nullopt},
      {both, 50, range{70, 80}},      {both, 81, std::nullopt},
      {right_only, 40, std::nullopt}, {right_only, 60, range{70, 80}},
      {right_only, 81, std::nullopt},
  };
  for (const auto &c : cases) {
    tree_bed bed;
    bed.put_all(c.stored);
    ASSERT_EQ(pair_of(bed.root), (range{50, 50}));
    EXPECT_EQ(pair_of(interval_next_prune(bed.root, c.addr)), c.next)
        << c.addr << " in a tree of " << c.stored.size();
  }
}

// Regression: the successor that moves up into the removed node's place
// must get its max_high from its new children.
TEST(interval_tree, successor_moving_up_gets_exact_max_high) {
  tree_bed bed;
  bed.put_all({{15, 15}, {14, 14}, {6, 8}, {3, 33}, {6, 6}});
  ASSERT_EQ(bed.shape(), "(14,14)B[(6,6)B[(3,33)R,(6,8)R],(15,15)B]");
  interval *succ = bed.find({6, 8});
  bed.take(bed.find({6, 6}));
  ASSERT_EQ(bed.check(), "");
  EXPECT_EQ(bed.shape(), "(14,14)B[(6,8)B[(3,33)R,-],(15,15)B]");
  EXPECT_EQ(bed.find({6, 8}), succ);
  EXPECT_EQ(succ->max_high, 33u);
  EXPECT_EQ(pair_of(bed.holding(9)), (range{3, 33}));
}

// Taking out a black leaf leaves no child (X is none); the side it was on is
// the parent's side without a child.
TEST(interval_tree, erase_black_leaf_fixes_the_right_side) {
  const std::pair<range, std::string> cases[] = {
      {{1, 1}, "(2,2)B[-,(3,3)R]"},
      {{3, 3}, "(2,2)B[(1,1)R,-]"},
  };
  for (const auto &[gone, shape] : cases) {
    tree_bed bed;
    bed.put_all({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    bed.take(bed.find({4, 4}));
    ASSERT_EQ(bed.shape(), "(2,2)B[(1,1)B,(3,3)B]");
    bed.take(bed.find(gone));
    EXPECT_EQ(bed.check(), "");
    EXPECT_EQ(bed.shape(), shape);
  }
}

// Freeing a list in order takes each node's successor before taking the
// node out; the successor stays valid.
TEST(interval_tree, walk_that_erases_takes_successor_first) {
  tree_bed bed;
  for (std::uint32_t i = 0; i < 64; ++i)
    bed.put(i * 7 % 64, 100 - i);
  ASSERT_EQ(bed.check(), "");
  std::vector<range> expected = bed.in_order(), seen;
  for (interval *node = interval_first(&bed.root); node;) {
    interval *next = interval_next(node);
    seen.emplace_back(node->low, node->high);
    bed.take(node);
    ASSERT_EQ(bed.check(), "");
    node = next;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(bed.root, nullptr);
}

// The checker itself: each corruption is named, and undoing it clears it.
TEST(interval_tree, checker_names_the_broken_invariant) {
  tree_bed bed;
  bed.put_all({{20, 20}, {10, 30}, {40, 45}, {5, 5}});
  ASSERT_EQ(bed.shape(), "(20,20)B[(10,30)B[(5,5)R,-],(40,45)B]");
  interval *root = bed.root, *left = root->left, *leaf = left->left;
  struct corruption {
    std::uint32_t *field;
    std::uint32_t value;
    const char *named;
  };
  const corruption cases[] = {
      {&root->red, 1, "root (20,20) is red"},
      {&leaf->red, 2, "(5,5): colour value 2"},
      {&left->red, 1, "red (5,5) has a red parent (10,30)"},
      {&root->right->red, 1, "black heights differ below (20,20): 1 left, 0 right"},
      {&left->max_high, 31, "(10,30): max_high 31, should be 30"},
      {&root->max_high, 30, "(20,20): max_high 30, should be 45"},
  };
  for (const auto &c : cases) {
    const std::uint32_t kept = *c.field;
    *c.field = c.value;
    EXPECT_EQ(bed.check(), c.named);
    *c.field = kept;
    ASSERT_EQ(bed.check(), "");
  }
  leaf->parent = root;
  EXPECT_EQ(bed.check(), "(5,5): parent link does not name its parent");
  leaf->parent = left;
  ASSERT_EQ(bed.check(), "");
}

// ---------------------------------------------------------------- random

struct random_config {
  const char *name;
  std::uint32_t seed;
  int steps;
  std::size_t size_goal; // inserts outweigh erases below it
  // Draws a range or an address from the generator.
  range (*draw_range)(std::mt19937 &);
  std::uint32_t (*draw_addr)(std::mt19937 &);
};

// Tiny axis 0 … 15: equal lows, nesting, duplicates and backward ranges.
range tiny_range(std::mt19937 &rng) {
  const std::uint32_t a = rng() % 16, b = rng() % 16;
  return rng() % 4 ? range{std::min(a, b), std::max(a, b)} : range{a, b};
}
std::uint32_t tiny_addr(std::mt19937 &rng) {
  return rng() % 17;
}

// Few lows, many highs: long runs of equal lows.
range few_lows_range(std::mt19937 &rng) {
  return {rng() % 4, rng() % 64};
}
std::uint32_t few_lows_addr(std::mt19937 &rng) {
  return rng() % 65;
}

// Full 32-bit values, often at the ends of the space and around the sign bit.
std::uint32_t wide_value(std::mt19937 &rng) {
  static constexpr std::uint32_t edges[] = {0,          1,          2,       0x7ffffffe, 0x7fffffff,
                                            0x80000000, 0x80000001, ALL - 2, ALL - 1,    ALL};
  if (rng() % 4 == 0)
    return edges[rng() % std::size(edges)];
  return static_cast<std::uint32_t>(rng());
}
range wide_range(std::mt19937 &rng) {
  const std::uint32_t low = wide_value(rng);
  switch (rng() % 4) {
  case 0:
    return {low, low};
  case 1: {
    const std::uint32_t width = rng() % 0x01000000;
    return {low, ALL - low < width ? ALL : low + width};
  }
  default:
    return {low, wide_value(rng)};
  }
}

class random_run {
public:
  random_run(const random_config &config) : config(config), rng(config.seed) {}

  void run() {
    for (int step = 0; step < config.steps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      if (rng() % 100 < (model.size() < config.size_goal ? 65u : 35u))
        insert_one();
      else
        erase_one();
      ASSERT_EQ(bed.check(), "");
      std::vector<range> sorted = model;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(bed.in_order(), sorted);
      search_exact();
      for (int i = 0; i < 3; ++i)
        search_containing(draw_addr());
      if (testing::Test::HasFailure())
        return;
    }
  }

private:
  // A stored pair now and then, so that the protocol meets duplicates.
  range draw_pair() {
    if (!model.empty() && rng() % 4 == 0)
      return model[rng() % model.size()];
    return config.draw_range(rng);
  }

  // Addresses at stored ends and just beside them, or drawn afresh.
  std::uint32_t draw_addr() {
    if (model.empty() || rng() % 2)
      return config.draw_addr(rng);
    const range r = model[rng() % model.size()];
    switch (rng() % 4) {
    case 0:
      return r.first;
    case 1:
      return r.second;
    case 2:
      return r.first > 0 ? r.first - 1 : r.first;
    default:
      return r.second < ALL ? r.second + 1 : r.second;
    }
  }

  void insert_one() {
    const range r = draw_pair();
    const bool stored = std::find(model.begin(), model.end(), r) != model.end();
    interval *before = bed.find(r);
    bool linked = false;
    interval *node = bed.put(r.first, r.second, &linked);
    EXPECT_EQ(linked, !stored);
    EXPECT_EQ(pair_of(node), r);
    if (stored) {
      EXPECT_EQ(node, before);
    } else {
      model.push_back(r);
    }
  }

  void erase_one() {
    if (model.empty())
      return;
    const std::size_t at = rng() % model.size();
    interval *node = bed.find(model[at]);
    ASSERT_NE(node, nullptr);
    bed.take(node);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void search_exact() {
    const range r = draw_pair();
    const bool stored = std::find(model.begin(), model.end(), r) != model.end();
    const interval *node = bed.find(r);
    EXPECT_EQ(node != nullptr, stored);
    if (node) {
      EXPECT_EQ(pair_of(node), r);
    }
  }

  void search_containing(std::uint32_t addr) {
    const interval *got = bed.holding(addr);
    const bool any = std::any_of(model.begin(), model.end(),
                                 [addr](range r) { return r.first <= addr && addr <= r.second; });
    EXPECT_EQ(got != nullptr, any) << "address " << addr;
    // The tuned search against the walk it stands for, and the walk itself
    // against the pre-order model, which also catches a wrong skip that
    // both would share.
    EXPECT_EQ(got, first_holding_in_walk(bed.root, addr)) << "address " << addr;
    EXPECT_EQ(got, first_holding_in_preorder(bed.root, addr)) << "address " << addr;
  }

  const random_config &config;
  std::mt19937 rng;
  tree_bed bed;
  std::vector<range> model;
};

TEST(interval_tree, random_sequences_against_vector_model) {
  const random_config configs[] = {
      {"tiny", 1, 2500, 60, tiny_range, tiny_addr},
      {"tiny", 2, 2500, 150, tiny_range, tiny_addr},
      {"few lows", 3, 2000, 80, few_lows_range, few_lows_addr},
      {"wide", 4, 2000, 100, wide_range, wide_value},
      {"wide", 5, 2000, 200, wide_range, wide_value},
  };
  for (const auto &config : configs) {
    SCOPED_TRACE(testing::Message() << config.name << " seed " << config.seed);
    random_run(config).run();
    if (HasFailure())
      return;
  }
}

// ------------------------------------------------ upkeep against full walk

// Links `node` holding `r` below *root by the insertion protocol's descent;
// false, with nothing linked, when the pair is stored already.
bool link_leaf(interval **root, interval *node, range r) {
  interval *parent;
  interval **slot = interval_find_slot(root, r.first, r.second, &parent);
  if (*slot)
    return false;
  interval_link_node(node, r.first, r.second, parent, slot);
  return true;
}

// Two trees built by the same steps in two arrays of nodes, one by the
// tree's own operations and one by the full-walk reference; each step is
// applied to the node of the same index in both.
struct twin_trees {
  explicit twin_trees(std::size_t capacity) : ours(capacity), theirs(capacity) {}

  [[nodiscard]] bool insert(std::size_t at, range r) {
    if (!link_leaf(&our_root, &ours[at], r))
      return false;
    interval_insert(&ours[at], &our_root);
    EXPECT_TRUE(link_leaf(&their_root, &theirs[at], r));
    interval_insert_full_walk(&theirs[at], &their_root);
    return true;
  }

  void erase(std::size_t at) {
    interval_erase(&ours[at], &our_root);
    interval_erase_full_walk(&theirs[at], &their_root);
  }

  // "" when every stored node has the same links, colour and max_high in
  // both trees, otherwise the first difference.
  [[nodiscard]] std::string difference(const std::vector<std::size_t> &stored) const {
    if (index(our_root, ours) != index(their_root, theirs))
      return "roots differ";
    for (std::size_t at : stored) {
      const interval &a = ours[at], &b = theirs[at];
      const std::string node = "node " + std::to_string(at) + ": ";
      if (index(a.parent, ours) != index(b.parent, theirs))
        return node + "parent differs";
      if (index(a.left, ours) != index(b.left, theirs))
        return node + "left child differs";
      if (index(a.right, ours) != index(b.right, theirs))
        return node + "right child differs";
      if (a.red != b.red)
        return node + "colour differs";
      if (a.max_high != b.max_high)
        return node + "max_high " + std::to_string(a.max_high) + ", full walk " +
               std::to_string(b.max_high);
    }
    return "";
  }

  static std::ptrdiff_t index(const interval *node, const std::vector<interval> &nodes) {
    return node ? node - nodes.data() : -1;
  }

  std::vector<interval> ours, theirs;
  interval *our_root = nullptr;
  interval *their_root = nullptr;
};

TEST(interval_tree, early_stopping_upkeep_leaves_the_full_walk_state) {
  struct twin_case {
    const char *name;
    std::uint32_t seed;
    int steps;
    std::size_t size_goal;
    range (*draw_range)(std::mt19937 &);
  };
  const twin_case cases[] = {
      {"tiny", 21, 3000, 60, tiny_range},
      {"few lows", 22, 3000, 150, few_lows_range},
      {"wide", 23, 4000, 400, wide_range},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " seed " << c.seed);
    std::mt19937 rng(c.seed);
    twin_trees twins(static_cast<std::size_t>(c.steps));
    std::vector<std::size_t> stored, free_slots;
    std::size_t fresh = 0;
    for (int step = 0; step < c.steps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      if (rng() % 100 < (stored.size() < c.size_goal ? 65u : 35u)) {
        const std::size_t at = free_slots.empty() ? fresh++ : free_slots.back();
        if (!twins.insert(at, c.draw_range(rng)))
          continue;
        if (!free_slots.empty() && at == free_slots.back())
          free_slots.pop_back();
        stored.push_back(at);
      } else if (!stored.empty()) {
        const std::size_t pick = rng() % stored.size();
        twins.erase(stored[pick]);
        free_slots.push_back(stored[pick]);
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(pick));
      }
      ASSERT_EQ(interval_check(&twins.their_root), "");
      ASSERT_EQ(twins.difference(stored), "");
    }
  }
}

} // namespace
