// memory/<structure>/1000000: bytes per entry of 1e6 disjoint ranges, from
// the stand-in allocator's reserve and from the process's resident size,
// each taken as the growth while the structure was built; next to the size
// of the record itself. No time is measured.
#include "bench/disjoint.hpp"

#include <memory>

namespace bench {
namespace {

constexpr std::size_t entries = 1000000;

// An allocator that notes the size of what the container allocates: for a
// std::set, its node.
template <typename T> struct node_probe {
  using value_type = T;
  static inline std::size_t node_bytes = 0;
  node_probe() = default;
  template <typename U> node_probe(const node_probe<U> &) {}
  T *allocate(std::size_t n) {
    node_probe<std::pair<u32, u32>>::node_bytes = sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U> bool operator==(const node_probe<U> &) const { return true; }
};

std::size_t set_node_bytes() {
  std::set<std::pair<u32, u32>, std::less<>, node_probe<std::pair<u32, u32>>> s;
  s.emplace(1, 2);
  return node_probe<std::pair<u32, u32>>::node_bytes;
}

double per_entry(std::size_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(entries);
}

void memory_veskorin(benchmark::State &state) {
  const footprint &f = disjoint(entries).memory;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.entries);
  state.counters["record_bytes"] = sizeof(veskorin_entry);
  state.counters["reserved_per_entry"] = per_entry(f.reserved_bytes);
  state.counters["resident_per_entry"] = per_entry(f.resident_bytes);
}

void memory_set(benchmark::State &state) {
  const footprint &f = disjoint(entries).memory;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.entries);
  state.counters["record_bytes"] = static_cast<double>(set_node_bytes());
  state.counters["resident_per_entry"] = per_entry(f.set_resident_bytes);
}

} // namespace

void register_memory_benchmarks() {
  benchmark::RegisterBenchmark("memory/veskorin", memory_veskorin)->Arg(entries)->Iterations(1);
  benchmark::RegisterBenchmark("memory/std_set", memory_set)->Arg(entries)->Iterations(1);
}

// Builds the 1e6 sets before anything else runs, so that the resident size
// grows by exactly what they take.
void measure_memory_first() {
  (void)disjoint(entries);
}

} // namespace bench
