// What every benchmark shares: the hosted module, data made from fixed
// seeds, the lock held while a benchmark drives a list directly, the
// resident size of the process, and the cross-checks' verdicts.
#pragma once

#include "kernel/host.hpp"
#include "lists/veskorin.hpp"
#include "notify/lock.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct range {
  u32 low, high;
};

// Boots the kernel and loads the module, once per process.
void start_module();

// veskorin_lock taken in process context, as the control input takes it.
class locked {
public:
  locked() { spin_lock_bh(&veskorin_lock); }
  ~locked() { spin_unlock_bh(&veskorin_lock); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// A fresh list with one reference (the benchmark's); every benchmark uses
// its own id. Takes the lock itself.
[[nodiscard]] veskorin *new_list(u32 id);
// Drops the benchmark's reference, freeing the list and its entries.
void drop_list(veskorin *list);
// Fills the list with the ranges, in their order. Takes the lock itself.
void fill(veskorin *list, const std::vector<range> &ranges);

// n disjoint /24-aligned blocks in random order.
[[nodiscard]] std::vector<range> disjoint_ranges(std::size_t n, std::uint64_t seed);
// n single addresses, distinct, in random order.
[[nodiscard]] std::vector<u32> distinct_addresses(std::size_t n, std::uint64_t seed,
                                                  const std::vector<u32> &avoid = {});
// Prefixes /8 to /32, distinct, in random order: they overlap and nest.
[[nodiscard]] std::vector<range> nested_prefixes(std::size_t n, std::uint64_t seed);

// Addresses for lookups among disjoint ranges.
struct queries {
  std::vector<u32> addr;
  std::vector<bool> hit; // whether addr[i] lies in a range
};
// Half inside a random range, half in no range, shuffled.
[[nodiscard]] queries mixed_queries(const std::vector<range> &ranges, std::size_t count,
                                    std::uint64_t seed);
// Every address inside one of `hot` ranges picked at random.
[[nodiscard]] queries hot_queries(const std::vector<range> &ranges, std::size_t hot,
                                  std::size_t count, std::uint64_t seed);

// The process's resident size in bytes.
[[nodiscard]] std::size_t resident_bytes();

// A failed cross-check: the message says which structure answered wrongly.
// Benchmarks pass it to SkipWithError; the check run prints it and fails.
struct verdict {
  std::string error; // empty when every answer was right
  [[nodiscard]] bool ok() const { return error.empty(); }
};
// Skips the benchmark with the error when the verdict is not ok; true then.
bool failed(benchmark::State &state, const verdict &v);

} // namespace bench
