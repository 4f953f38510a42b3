// Two flat layouts of disjoint ranges that take no inserts, as reference
// columns beside the sorted vector: how far a pointer-linked tree is from
// the layouts that read one cache line per level or fetch levels ahead.
// Both find the range with the largest low not above the address and test
// its high. They hold disjoint ranges only; an unused slot holds the range
// (0, 0), which no /24 block of the benchmarks is, and never matches.
//
// Both store the lows in descending order, so that "the first low not above
// the address" is the lower bound that the two layouts search for.
#pragma once

#include "bench/region_memory.hpp"
#include "bench/support.hpp"

#include <cstddef>
#include <cstdint>

namespace bench {

// Eytzinger (breadth-first) order: slot k's children are 2k and 2k + 1;
// the walk prefetches the line of slot 16k, four levels down.
struct eytzinger {
  region_vector<u32> low;  // slot 0 unused
  region_vector<u32> high; // in the same order
};

// A static search tree of 16 keys per 64-byte node and 17 children per
// node: node k's children are 17k + 1 … 17k + 17.
struct static_tree {
  static constexpr std::size_t keys = 16;
  struct alignas(64) node {
    u32 low[keys];
  };
  region_vector<node> nodes;
  region_vector<u32> high; // of each key, node by node
};

// Both built from ranges sorted by low, disjoint.
[[nodiscard]] eytzinger make_eytzinger(const region_vector<std::pair<u32, u32>> &sorted);
[[nodiscard]] static_tree make_static_tree(const region_vector<std::pair<u32, u32>> &sorted);

[[nodiscard]] inline bool in_eytzinger(const eytzinger &e, u32 a) {
  const std::size_t n = e.low.size() - 1;
  std::size_t k = 1;
  while (k <= n) {
    __builtin_prefetch(e.low.data() + 16 * k);
    k = 2 * k + (e.low[k] > a);
  }
  k >>= __builtin_ffsll(static_cast<long long>(~k));
  return k != 0 && e.high[k] >= a && e.high[k] != 0;
}

[[nodiscard]] inline bool in_static_tree(const static_tree &t, u32 a) {
  std::size_t k = 0, found = ~std::size_t{0};
  const std::size_t count = t.nodes.size();
  while (k < count) {
    const u32 *low = t.nodes[k].low;
    std::size_t above = 0; // keys of the node above the address
    for (std::size_t i = 0; i < static_tree::keys; ++i)
      above += low[i] > a;
    if (above < static_tree::keys)
      found = k * static_tree::keys + above;
    k = k * (static_tree::keys + 1) + above + 1;
  }
  return found != ~std::size_t{0} && t.high[found] >= a && t.high[found] != 0;
}

} // namespace bench
