#include "bench/disjoint.hpp"

#include <algorithm>
#include <map>
#include <memory>

namespace bench {

namespace {

// Lists 1 to 99 hold the disjoint sets; other benchmarks use ids above.
u32 next_list_id = 1;

// The shape of the module's tree, which sets the length of a walk.
void measure_depth(disjoint_set &d) {
  // Depth is counted by climbing the parent links, with the root at 1. A root with two children
  // gives depths 1, 2 and 2: a mean of 5/3 and a height of 2.
  locked hold;
  std::size_t total = 0, nodes = 0;
  for (interval *node = interval_first(&d.list->root); node; node = interval_next(node)) {
    std::size_t depth = 0;
    for (const interval *up = node; up; up = up->parent)
      ++depth;
    total += depth;
    d.height = std::max(d.height, depth);
    ++nodes;
  }
  d.mean_depth = nodes ? static_cast<double>(total) / static_cast<double>(nodes) : 0;
}

void build(disjoint_set &d, std::size_t n) {
  d.ranges = disjoint_ranges(n, 0x5eed0000 + n);
  d.uniform = mixed_queries(d.ranges, query_count, 0x0a11 + n);
  d.hot = hot_queries(d.ranges, 1024, query_count, 0x407 + n);

  // The module's list and the std::set are built first, from a quiet heap,
  // so that the resident size grows by what they take.
  d.memory.entries = n;
  d.list = new_list(next_list_id++);
  const std::size_t reserved = kernel::memory().reserved_bytes;
  std::size_t resident = resident_bytes();
  fill(d.list, d.ranges);
  d.memory.reserved_bytes = kernel::memory().reserved_bytes - reserved;
  d.memory.resident_bytes = resident_bytes() - resident;

  resident = resident_bytes();
  for (const range &r : d.ranges)
    d.set.emplace(r.low, r.high);
  d.memory.set_resident_bytes = resident_bytes() - resident;

  measure_depth(d);
  d.sorted.assign(d.set.begin(), d.set.end());
  d.eytz = make_eytzinger(d.sorted);
  d.stree = make_static_tree(d.sorted);
  for (const range &r : d.ranges)
    d.icl.add(boost::icl::closed_interval<u32>(r.low, r.high));
}

std::string wrong(const char *structure, u32 a, bool expected) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: address %08x is %s a range, the structure says otherwise",
                structure, a, expected ? "in" : "in no");
  return text;
}

// Stops at the first wrong answer. For the module it also tests that the returned node really
// contains the address, which a bare hit or miss would not show.
verdict check_queries(const disjoint_set &d, const queries &q) {
  locked hold;
  for (std::size_t i = 0; i < q.addr.size(); ++i) {
    const u32 a = q.addr[i];
    const bool hit = q.hit[i];
    const interval *node = veskorin_lookup(d.list, a);
    if ((node != nullptr) != hit || (node && (a < node->low || a > node->high)))
      return {wrong("veskorin_lookup", a, hit)};
    if (in_set(d.set, a) != hit)
      return {wrong("std::set", a, hit)};
    if (in_sorted(d.sorted, a) != hit)
      return {wrong("sorted vector", a, hit)};
    if (in_icl(d.icl, a) != hit)
      return {wrong("boost::icl::interval_set", a, hit)};
    if (in_eytzinger(d.eytz, a) != hit)
      return {wrong("Eytzinger layout", a, hit)};
    if (in_static_tree(d.stree, a) != hit)
      return {wrong("static 16-ary tree", a, hit)};
  }
  return {};
}

} // namespace

// The map holds pointers and nothing is erased, so returned references stay valid while other
// sizes are added.
const disjoint_set &disjoint(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<disjoint_set>> built;
  auto &slot = built[n];
  if (!slot) {
    slot = std::make_unique<disjoint_set>();
    build(*slot, n);
  }
  return *slot;
}

verdict check_disjoint(const disjoint_set &d) {
  if (verdict v = check_queries(d, d.uniform); !v.ok())
    return v;
  return check_queries(d, d.hot);
}

} // namespace bench
