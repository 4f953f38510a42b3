// The benchmark suite. `veskorin_bench --check` runs only the cross-checks,
// on small data, and exits 1 when a structure answers wrongly; otherwise the
// usual benchmark flags apply.
#include "bench/support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace bench {
void register_containment_benchmarks();
void register_update_benchmarks();
void register_target_benchmarks();
void register_control_benchmarks();
void register_packet_benchmarks();
void register_memory_benchmarks();
void measure_memory_first();
verdict check_containment();
verdict check_updates();
verdict check_target();
verdict check_control();
verdict check_packet();
std::size_t profile_lookups(const std::string &structure, std::size_t n, std::size_t count);
} // namespace bench

namespace {

int run_checks() {
  struct check {
    const char *name;
    bench::verdict (*run)();
  };
  const check checks[] = {{"containment", bench::check_containment},
                          {"insert, erase and sweep", bench::check_updates},
                          {"target", bench::check_target},
                          {"control", bench::check_control},
                          {"packet", bench::check_packet}};
  int failures = 0;
  for (const check &c : checks) {
    const bench::verdict v = c.run();
    std::printf("%-24s %s\n", c.name, v.ok() ? "ok" : v.error.c_str());
    failures += v.ok() ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}

// Whether the run's --benchmark_filter selects the memory benchmark, as
// the library reads the filter: a regular expression searched in the name,
// negated by a leading '-'.
bool memory_selected(int argc, char **argv) {
  const std::string flag = "--benchmark_filter=";
  std::string filter = ".";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0)
      filter = argv[i] + flag.size();
  const bool negated = !filter.empty() && filter[0] == '-';
  if (negated)
    filter.erase(0, 1);
  const bool found = std::regex_search("memory/veskorin/1000000", std::regex(filter));
  return found != negated;
}

} // namespace

int main(int argc, char **argv) {
  bench::start_module();
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0)
    return run_checks();
  // For a profiler: --lookups STRUCTURE N COUNT does COUNT lookups and
  // nothing else timed; see README.
  if (argc == 5 && std::strcmp(argv[1], "--lookups") == 0) {
    const std::size_t hits = bench::profile_lookups(argv[2], std::strtoul(argv[3], nullptr, 10),
                                                    std::strtoul(argv[4], nullptr, 10));
    std::printf("%zu hits\n", hits);
    return 0;
  }

  if (memory_selected(argc, argv))
    bench::measure_memory_first();
  bench::register_containment_benchmarks();
  bench::register_update_benchmarks();
  bench::register_target_benchmarks();
  bench::register_control_benchmarks();
  bench::register_packet_benchmarks();
  bench::register_memory_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
