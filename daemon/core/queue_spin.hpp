// How a queue's worker reads its queue once poll has woken it: without a
// spin, one batch and back to poll; with one, it goes on reading without
// blocking while packets come, and after a read that finds the queue
// empty goes on a while longer, so that a packet arriving in that time is
// read at once instead of after a wake-up. The spin ends when a run of
// empty reads has lasted the bound (from the first of them, by the clock
// read after each), or when the worker is told to stop; any packet starts
// the run anew. At the bound the worker sleeps in poll again.
//
// A spinning worker keeps its processor busy for up to the bound after
// every batch: the cost is the bound's worth of processor time each time
// traffic pauses (bench/README.md, "Several queues").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veskorind {

// The longest spin the command line takes: 100 ms.
inline constexpr std::chrono::microseconds longest_spin{100'000};

// Reads with `read()` (which returns how many packets it found) until the
// queue has stayed empty for `bound` by `now()` (nanoseconds, never going
// back), or `stopping()` is true after a read. A bound of 0 reads once.
// Returns the reads made.
template <typename Read, typename Now, typename Stopping>
std::size_t read_until_idle(std::chrono::microseconds bound, Read read, Now now,
                            Stopping stopping) {
  std::size_t reads = 0;
  bool idle = false; // the reads since `idle_since` found nothing
  std::int64_t idle_since = 0;
  const std::int64_t bound_nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
  for (;;) {
    const std::size_t packets = read();
    ++reads;
    if (bound_nanoseconds <= 0 || stopping())
      return reads;
    if (packets != 0) {
      idle = false;
      continue;
    }
    const std::int64_t at = now();
    if (!idle) {
      idle = true;
      idle_since = at;
    } else if (at - idle_since >= bound_nanoseconds) {
      return reads;
    }
  }
}

} // namespace veskorind
