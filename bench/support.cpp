#include "bench/support.hpp"

#include "module/load.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <unordered_set>

namespace bench {

void start_module() {
  static const bool started = [] {
    kernel::boot();
    if (kernel::load(&__this_module) != 0) {
      std::fprintf(stderr, "the module did not load\n");
      std::exit(1);
    }
    return true;
  }();
  (void)started;
}

veskorin *new_list(u32 id) {
  start_module();
  locked hold;
  veskorin *list = veskorin_get(id);
  // Any count but 1 means that the id is already held elsewhere, and its entries would distort the
  // figures.
  if (!list || list->refcnt != 1) {
    std::fprintf(stderr, "list %u is not fresh\n", id);
    std::exit(1);
  }
  return list;
}

void drop_list(veskorin *list) {
  locked hold;
  veskorin_put(list);
}

void fill(veskorin *list, const std::vector<range> &ranges) {
  locked hold;
  for (const range &r : ranges) {
    if (!put_in_list(list, r.low, r.high)) {
      std::fprintf(stderr, "no memory for the benchmark's entries\n");
      std::exit(1);
    }
  }
}

std::vector<range> disjoint_ranges(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<bool> taken(std::size_t{1} << 24);
  std::vector<range> out;
  out.reserve(n);
  while (out.size() < n) {
    // Keeps the top 24 bits, the number of a /24 block: 0x0a0001 becomes 0x0a000100 to 0x0a0001ff.
    // With n above 2^24 the loop would never end.
    const auto block = static_cast<u32>(rng() >> 40);
    if (taken[block])
      continue;
    taken[block] = true;
    out.push_back({block << 8, block << 8 | 0xff});
  }
  return out;
}

std::vector<u32> distinct_addresses(std::size_t n, std::uint64_t seed,
                                    const std::vector<u32> &avoid) {
  std::mt19937_64 rng(seed);
  // Starting with the avoided addresses makes the insert below reject them like repeats.
  std::unordered_set<u32> seen(avoid.begin(), avoid.end());
  std::vector<u32> out;
  out.reserve(n);
  while (out.size() < n) {
    const auto a = static_cast<u32>(rng());
    if (seen.insert(a).second)
      out.push_back(a);
  }
  return out;
}

std::vector<range> nested_prefixes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<unsigned> length(8, 32);
  std::unordered_set<std::uint64_t> seen;
  std::vector<range> out;
  out.reserve(n);
  while (out.size() < n) {
    const unsigned len = length(rng);
    const u32 host_bits = len == 32 ? 0 : (u32{1} << (32 - len)) - 1;
    const u32 low = static_cast<u32>(rng()) & ~host_bits;
    const range r{low, low | host_bits};
    if (seen.insert(std::uint64_t{r.low} << 32 | r.high).second)
      out.push_back(r);
  }
  return out;
}

namespace {

u32 inside(const range &r, std::mt19937_64 &rng) {
  // Widened to 64 bits before adding 1, since the full range would otherwise wrap to a modulus of
  // 0.
  return r.low + static_cast<u32>(rng() % (std::uint64_t{r.high - r.low} + 1));
}

void shuffle_together(queries &q, std::mt19937_64 &rng) {
  for (std::size_t i = q.addr.size(); i > 1; --i) {
    const std::size_t j = rng() % i;
    std::swap(q.addr[i - 1], q.addr[j]);
    // Swapped by hand because vector<bool> elements are proxies, not references; addr and hit must
    // move together.
    const bool h = q.hit[i - 1];
    q.hit[i - 1] = q.hit[j];
    q.hit[j] = h;
  }
}

} // namespace

// Marks just the /24 holding each range's low end, so ranges must not extend past that block, or a
// supposed miss could be a hit. They must also be non-empty and leave some block free.
queries mixed_queries(const std::vector<range> &ranges, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<bool> taken(std::size_t{1} << 24);
  for (const range &r : ranges)
    taken[r.low >> 8] = true;
  queries q;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      q.addr.push_back(inside(ranges[rng() % ranges.size()], rng));
      q.hit.push_back(true);
      continue;
    }
    u32 a;
    do
      a = static_cast<u32>(rng());
    while (taken[a >> 8]);
    q.addr.push_back(a);
    q.hit.push_back(false);
  }
  shuffle_together(q, rng);
  return q;
}

queries hot_queries(const std::vector<range> &ranges, std::size_t hot, std::size_t count,
                    std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<range> picked(ranges);
  std::shuffle(picked.begin(), picked.end(), rng);
  // A hot count above the number of ranges uses them all; 0 would leave nothing to pick from.
  picked.resize(std::min(hot, picked.size()));
  queries q;
  for (std::size_t i = 0; i < count; ++i) {
    q.addr.push_back(inside(picked[rng() % picked.size()], rng));
    q.hit.push_back(true);
  }
  return q;
}

std::size_t resident_bytes() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return 0;
  unsigned long size = 0, resident = 0;
  // The second field counts resident pages, hence the page size below.
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool failed(benchmark::State &state, const verdict &v) {
  if (v.ok())
    return false;
  state.SkipWithError(v.error.c_str());
  return true;
}

} // namespace bench
