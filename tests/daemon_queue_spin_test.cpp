// A worker's spin, stepped read by read on a scripted queue and a clock
// that moves a fixed step each time it is read: the spin ends once the
// queue has stayed empty for its bound, packets start the empty run anew,
// a stop ends it at once, and a bound of 0 reads once and never spins.
#include "daemon/core/queue_spin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using std::chrono::microseconds;

struct spin_case {
  const char *name;
  microseconds bound;
  std::int64_t step_nanoseconds;   // the clock moves this much a read of it
  std::vector<std::size_t> script; // packets found by each read; empty past its end
  std::size_t stop_after = 0;      // reads after which stopping() is true; 0: never
  std::size_t reads;               // what read_until_idle() makes
  std::int64_t idle_at_least = 0;  // nanoseconds the last empty run lasted, at least
};

struct run_result {
  std::size_t reads = 0;
  std::size_t clock_reads = 0;
  std::int64_t idle_nanoseconds = 0; // from the first to the last read of the last empty run
};

run_result run(const spin_case &c) {
  run_result result;
  std::int64_t clock = 0;
  std::int64_t idle_from = -1;
  auto now = [&] {
    ++result.clock_reads;
    clock += c.step_nanoseconds;
    return clock;
  };
  auto read = [&]() -> std::size_t {
    const std::size_t packets = result.reads < c.script.size() ? c.script[result.reads] : 0;
    ++result.reads;
    if (packets != 0)
      idle_from = -1;
    else if (idle_from < 0)
      idle_from = clock;
    result.idle_nanoseconds = idle_from < 0 ? 0 : clock - idle_from;
    return packets;
  };
  auto stopping = [&] { return c.stop_after != 0 && result.reads >= c.stop_after; };
  EXPECT_EQ(veskorind::read_until_idle(c.bound, read, now, stopping), result.reads);
  return result;
}

TEST(daemon_queue_spin_test, the_spin_stops_at_its_bound_and_zero_never_spins) {
  const spin_case cases[] = {
      {"0 reads once, the queue empty", microseconds(0), 1000, {}, 0, 1},
      {"0 reads once, packets waiting", microseconds(0), 1000, {64, 64, 64}, 0, 1},
      // Empty from the start: the clock, read after each read, reaches
      // 10 µs past the first empty read at the fifth read (3, 6, 9, 12, 15).
      {"empty reads until the bound", microseconds(10), 3000, {}, 0, 5, 10'000 - 3000},
      {"an exact step ends at the bound", microseconds(10), 5000, {}, 0, 3, 10'000 - 5000},
      // Packets at reads 3 and 6 start the empty run anew each time.
      {"packets start the run anew", microseconds(10), 3000, {8, 0, 8, 0, 0, 8}, 0, 11, 6000},
      {"a step past the bound ends at the next empty read", microseconds(1), 50'000, {}, 0, 2},
      {"a stop ends the spin after its read", microseconds(100), 1000, {8, 8, 0, 0}, 3, 3},
      {"a stop while packets come", microseconds(100), 1000, {8, 8, 8, 8}, 2, 2},
  };
  for (const spin_case &c : cases) {
    SCOPED_TRACE(c.name);
    const run_result result = run(c);
    EXPECT_EQ(result.reads, c.reads);
    if (c.bound.count() == 0) {
      EXPECT_EQ(result.clock_reads, 0u) << "a bound of 0 never looks at the clock";
    }
    EXPECT_GE(result.idle_nanoseconds, c.idle_at_least);
    // The spin never goes a read past its bound.
    EXPECT_LT(result.idle_nanoseconds, c.bound.count() * 1000 + c.step_nanoseconds);
  }
}

} // namespace
