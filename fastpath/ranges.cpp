#include "fastpath/ranges.hpp"

#include "fastpath/search.h"

#include <algorithm>

namespace fastpath {

std::vector<fp_range> merge_ranges(std::span<const entry_snapshot> entries) {
  std::vector<fp_range> sorted;
  sorted.reserve(entries.size());
  for (const entry_snapshot &e : entries)
    sorted.push_back({e.low, e.high});
  std::sort(sorted.begin(), sorted.end(),
            [](const fp_range &a, const fp_range &b) { return a.low < b.low; });
  std::vector<fp_range> merged;
  for (const fp_range &r : sorted) {
    // Overlapping or touching: the last range grows. high + 1 would wrap
    // at the top of the address space, where nothing can follow anyway.
    if (!merged.empty() && (merged.back().high == 0xffffffffu || r.low <= merged.back().high + 1)) {
      merged.back().high = std::max(merged.back().high, r.high);
      continue;
    }
    merged.push_back(r);
  }
  return merged;
}

std::vector<fp_range> list_elements(const std::vector<fp_range> &merged) {
  std::vector<fp_range> elements;
  elements.reserve(merged.size() + 1);
  elements.push_back({static_cast<__u32>(merged.size()), 0});
  elements.insert(elements.end(), merged.begin(), merged.end());
  return elements;
}

std::size_t list_map_bytes(std::size_t ranges) {
  constexpr std::size_t page = 4096;
  const std::size_t bytes = (ranges + 1) * sizeof(fp_range);
  return (bytes + page - 1) / page * page;
}

bool elements_contain(std::span<const fp_range> elements, __u32 addr) {
#define FP_RANGE_AT(i) ((i) < elements.size() ? &elements[i] : nullptr)
  int in = -1;
  FP_SEARCH_BODY(addr, in);
#undef FP_RANGE_AT
  return in == 1;
}

} // namespace fastpath
