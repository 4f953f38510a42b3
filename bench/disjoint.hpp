// The shared data of the containment benchmarks: N disjoint /24 ranges held
// by the module's list and by each peer structure, with the addresses that
// the lookups ask for. Built once per N and kept for the whole run.
#pragma once

#include "bench/flat_layouts.hpp"
#include "bench/region_memory.hpp"
#include "bench/support.hpp"

#include <boost/icl/closed_interval.hpp>
#include <boost/icl/interval_set.hpp>

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace bench {

// The peers allocate from the same huge-page regions as the module's
// entries (bench/region_memory.hpp).
using pair_set = region_set<std::pair<u32, u32>>;
using pair_vector = region_vector<std::pair<u32, u32>>; // sorted
using icl_set = boost::icl::interval_set<u32, ICL_COMPARE_INSTANCE(ICL_COMPARE_DEFAULT, u32),
                                         boost::icl::closed_interval<u32>, region_allocator>;

// What building the module's list and the std::set cost in memory.
struct footprint {
  std::size_t entries = 0;
  std::size_t reserved_bytes = 0; // the stand-in allocator's reserve, delta
  std::size_t resident_bytes = 0; // the process's resident size, delta
  std::size_t set_resident_bytes = 0;
};

struct disjoint_set {
  std::vector<range> ranges;
  queries uniform; // half hits, half misses
  queries hot;     // inside 1024 of the ranges
  veskorin *list = nullptr;
  pair_set set;
  pair_vector sorted;
  icl_set icl;
  eytzinger eytz;
  static_tree stree;
  footprint memory;
  double mean_depth = 0;  // of a node in the module's tree, the root at 1
  std::size_t height = 0; // the deepest node's depth
};

// Lookup addresses per set: a power of two, so that the loop wraps by mask.
inline constexpr std::size_t query_count = std::size_t{1} << 16;

// The set of n ranges, built on first use.
[[nodiscard]] const disjoint_set &disjoint(std::size_t n);

// Whether each structure finds exactly the addresses that lie in a range,
// on every query of both kinds.
[[nodiscard]] verdict check_disjoint(const disjoint_set &d);

// The lookups, one per structure: true when a range holds `a`.
[[nodiscard]] inline bool in_list(const veskorin *list, u32 a) {
  return veskorin_lookup(list, a) != nullptr;
}
[[nodiscard]] inline bool in_set(const pair_set &s, u32 a) {
  auto it = s.upper_bound({a, ~u32{0}});
  return it != s.begin() && (--it)->second >= a;
}
[[nodiscard]] inline bool in_sorted(const pair_vector &v, u32 a) {
  auto it = std::upper_bound(v.begin(), v.end(), std::pair<u32, u32>{a, ~u32{0}});
  return it != v.begin() && (--it)->second >= a;
}
[[nodiscard]] inline bool in_icl(const icl_set &s, u32 a) {
  return boost::icl::contains(s, a);
}

} // namespace bench
