// Containment search: which stored range holds an address.
//
// containment/{uniform,hot}/<structure>/N: N disjoint /24 ranges; uniform
// addresses are half hits and half misses, hot ones fall in 1024 of the
// ranges. The module's veskorin_lookup against std::set and a sorted vector
// (upper_bound, then the predecessor's end) and boost::icl::interval_set,
// all on the same huge-page regions as the module's entries; the Eytzinger
// layout and the static 16-ary tree (bench/flat_layouts.hpp) are reference
// columns for the flat layouts, which take no inserts.
//
// overlap/<structure>/N: nested prefixes /8 to /32; veskorin_lookup against
// a full scan of a vector, which also tells the right answer.
#include "bench/disjoint.hpp"

#include <map>
#include <memory>
#include <random>

namespace bench {
namespace {

const disjoint_set &checked(benchmark::State &state, std::size_t n, bool *ok) {
  static std::map<std::size_t, verdict> verdicts;
  const disjoint_set &d = disjoint(n);
  if (!verdicts.count(n))
    verdicts[n] = check_disjoint(d);
  *ok = !failed(state, verdicts[n]);
  return d;
}

const queries &pick(const disjoint_set &d, bool hot) {
  return hot ? d.hot : d.uniform;
}

// One lookup per iteration, cycling through the addresses.
template <typename Lookup> void lookups(benchmark::State &state, const queries &q, Lookup lookup) {
  const std::size_t mask = q.addr.size() - 1;
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(lookup(q.addr[i++ & mask]));
  state.SetItemsProcessed(state.iterations());
}

void containment_veskorin(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (!ok)
    return;
  locked hold;
  lookups(state, pick(d, hot), [list = d.list](u32 a) { return in_list(list, a); });
  state.counters["mean_depth"] = d.mean_depth;
  state.counters["height"] = static_cast<double>(d.height);
}

void containment_set(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (ok)
    lookups(state, pick(d, hot), [&s = d.set](u32 a) { return in_set(s, a); });
}

void containment_sorted(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (ok)
    lookups(state, pick(d, hot), [&v = d.sorted](u32 a) { return in_sorted(v, a); });
}

void containment_icl(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (ok)
    lookups(state, pick(d, hot), [&s = d.icl](u32 a) { return in_icl(s, a); });
}

void containment_eytzinger(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (ok)
    lookups(state, pick(d, hot), [&e = d.eytz](u32 a) { return in_eytzinger(e, a); });
}

void containment_static_tree(benchmark::State &state, bool hot) {
  bool ok;
  const disjoint_set &d = checked(state, static_cast<std::size_t>(state.range(0)), &ok);
  if (ok)
    lookups(state, pick(d, hot), [&t = d.stree](u32 a) { return in_static_tree(t, a); });
}

// ---------------------------------------------------------------- overlap

struct overlap_set {
  std::vector<range> ranges;
  std::vector<u32> addr; // half inside a stored range, half anywhere
  veskorin *list = nullptr;
  verdict check;
};

bool scan(const std::vector<range> &ranges, u32 a) {
  for (const range &r : ranges)
    if (r.low <= a && a <= r.high)
      return true;
  return false;
}

verdict check_overlap(const overlap_set &o) {
  locked hold;
  for (const u32 a : o.addr) {
    const interval *node = veskorin_lookup(o.list, a);
    if ((node != nullptr) != scan(o.ranges, a) || (node && (a < node->low || a > node->high))) {
      char text[120];
      std::snprintf(text, sizeof text, "veskorin_lookup of %08x differs from the full scan", a);
      return {text};
    }
  }
  return {};
}

const overlap_set &overlap(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<overlap_set>> built;
  auto &o = built[n];
  if (!o) {
    o = std::make_unique<overlap_set>();
    o->ranges = nested_prefixes(n, 0x0e57 + n);
    std::mt19937_64 rng(0x1ee + n);
    for (std::size_t i = 0; i < 1024; ++i) {
      const range &r = o->ranges[rng() % n];
      const auto width = std::uint64_t{r.high - r.low} + 1;
      o->addr.push_back(i % 2 ? static_cast<u32>(rng()) : r.low + static_cast<u32>(rng() % width));
    }
    o->list = new_list(static_cast<u32>(100 + n % 97));
    fill(o->list, o->ranges);
    o->check = check_overlap(*o);
  }
  return *o;
}

void overlap_veskorin(benchmark::State &state) {
  const overlap_set &o = overlap(static_cast<std::size_t>(state.range(0)));
  if (failed(state, o.check))
    return;
  locked hold;
  const std::size_t mask = o.addr.size() - 1;
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(veskorin_lookup(o.list, o.addr[i++ & mask]));
  state.SetItemsProcessed(state.iterations());
}

void overlap_scan(benchmark::State &state) {
  const overlap_set &o = overlap(static_cast<std::size_t>(state.range(0)));
  if (failed(state, o.check))
    return;
  const std::size_t mask = o.addr.size() - 1;
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(scan(o.ranges, o.addr[i++ & mask]));
  state.SetItemsProcessed(state.iterations());
}

void register_containment() {
  struct structure {
    const char *name;
    void (*run)(benchmark::State &, bool);
  };
  const structure structures[] = {
      {"veskorin", containment_veskorin},    {"std_set", containment_set},
      {"sorted_vector", containment_sorted}, {"boost_icl", containment_icl},
      {"eytzinger", containment_eytzinger},  {"static_16ary", containment_static_tree}};
  for (const bool hot : {false, true}) {
    for (const structure &s : structures) {
      const std::string name = std::string("containment/") + (hot ? "hot/" : "uniform/") + s.name;
      benchmark::RegisterBenchmark(name.c_str(), s.run, hot)->Arg(1000)->Arg(100000)->Arg(1000000);
    }
  }
  for (const long n : {1000L, 100000L}) {
    benchmark::RegisterBenchmark("overlap/veskorin", overlap_veskorin)->Arg(n);
    benchmark::RegisterBenchmark("overlap/full_scan", overlap_scan)->Arg(n);
  }
}

} // namespace

void register_containment_benchmarks() {
  register_containment();
}

// `count` uniform lookups in the set of n ranges by one structure, outside
// the benchmark library, so that a profiler run with count 0 and one with a
// large count differ by exactly those lookups. Returns the hits.
std::size_t profile_lookups(const std::string &structure, std::size_t n, std::size_t count) {
  const disjoint_set &d = disjoint(n);
  const queries &q = d.uniform;
  const std::size_t mask = q.addr.size() - 1;
  std::size_t hits = 0;
  locked hold;
  for (std::size_t i = 0; i < count; ++i) {
    const u32 a = q.addr[i & mask];
    if (structure == "veskorin")
      hits += in_list(d.list, a);
    else if (structure == "std_set")
      hits += in_set(d.set, a);
    else if (structure == "sorted_vector")
      hits += in_sorted(d.sorted, a);
    else if (structure == "eytzinger")
      hits += in_eytzinger(d.eytz, a);
    else if (structure == "static_16ary")
      hits += in_static_tree(d.stree, a);
    else
      hits += in_icl(d.icl, a);
  }
  return hits;
}

verdict check_containment() {
  if (verdict v = check_disjoint(disjoint(1000)); !v.ok())
    return v;
  return overlap(1000).check;
}

} // namespace bench
