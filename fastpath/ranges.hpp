// A list as the kernel-side program searches it: the ranges of its entries
// merged where they overlap or touch and sorted, so that a binary search of
// at most FP_SEARCH_STEPS halvings finds whether an address lies in one.
// Containment is all that the match asks of a list, and the merged ranges
// hold exactly the addresses that the entries hold.
//
// Memory: the map is an array of 8-byte elements, one per merged range and
// one for the count, which the kernel rounds to whole pages: at 10^5 ranges
// 800 kB, at 10^6 ranges 8 MB (list_map_bytes), whatever the entries'
// overlaps; FP_MAX_RANGES (2^21 - 1) merged ranges at most, a list beyond
// that being handed on.
#pragma once

#include "fastpath/layout.h"

#include "frontend/list_snapshot.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace fastpath {

// The ranges of `entries`, merged and sorted.
[[nodiscard]] std::vector<fp_range> merge_ranges(std::span<const entry_snapshot> entries);

// The map's elements for these merged ranges: the count first, then the
// ranges.
[[nodiscard]] std::vector<fp_range> list_elements(const std::vector<fp_range> &merged);

// Bytes the kernel holds for a list map of `ranges` merged ranges: its
// elements rounded up to whole pages.
[[nodiscard]] std::size_t list_map_bytes(std::size_t ranges);

// Whether `addr` lies in one of `elements` (as list_elements lays them
// out), by the program's own search.
[[nodiscard]] bool elements_contain(std::span<const fp_range> elements, __u32 addr);

} // namespace fastpath
