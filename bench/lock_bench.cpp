// lock/<kind>/W/threads:N: N threads take one lock in turn, each holding
// it for the work of a packet's section under the module's lock (a short
// walk over shared memory) and doing W steps of local arithmetic between
// two sections: 64 (about 0.1 us, the lock taken half the time: contention
// at its worst) or 1024 (about 1.4 us, near a queued packet's other work in
// the daemon). The ways a spin lock can be built, on equal conditions: a
// test-and-test-and-set lock that spins on a plain read, a futex-backed
// lock that sleeps in the kernel when it finds the lock taken, and one
// that spins a while before it sleeps. lock/standin is the stand-in's own
// spin_lock_bh, bottom-half bookkeeping and checks included, on the same
// work. Items per second are sections done by all threads together.
#include "kernel/host.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <linux/futex.h>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class ttas_lock {
public:
  void lock() {
    std::uint32_t expected = 0;
    while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      while (word_.load(std::memory_order_relaxed) != 0)
        cpu_relax();
      expected = 0;
    }
  }
  void unlock() { word_.store(0, std::memory_order_release); }

private:
  std::atomic<std::uint32_t> word_{0};
};

// 0 free, 1 taken, 2 taken with a waiter that may sleep. With `spins`
// above 0, a waiter first reads the word that many times, as adaptive
// mutexes do, since the holder of a short section is likely to release it
// before a sleep and a wake-up would be over; it sleeps only after that.
template <int spins> class futex_lock {
public:
  void lock() {
    std::uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire))
      return;
    for (int i = 0; i < spins && c == 1; ++i) {
      cpu_relax();
      c = word_.load(std::memory_order_relaxed);
      if (c == 0 && word_.compare_exchange_strong(c, 1, std::memory_order_acquire))
        return;
    }
    if (c != 2)
      c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      futex(FUTEX_WAIT_PRIVATE, 2);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (word_.fetch_sub(1, std::memory_order_release) != 1) {
      word_.store(0, std::memory_order_release);
      futex(FUTEX_WAKE_PRIVATE, 1);
    }
  }

private:
  void futex(int op, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word_), op, value, nullptr, nullptr, 0);
  }
  std::atomic<std::uint32_t> word_{0};
};

// What the section under the lock touches: a few cache lines that every
// thread reads and one it writes, as a lookup and an entry's renewal do.
struct shared_data {
  alignas(64) std::uint64_t counter = 0;
  alignas(64) std::uint32_t path[64] = {};
};
shared_data shared;

inline void section() {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 64; i += 16)
    sum += shared.path[i];
  shared.counter += sum + 1;
}

inline void outside(std::uint64_t &local, std::int64_t steps) {
  for (std::int64_t i = 0; i < steps; ++i)
    local = local * 6364136223846793005u + 1442695040888963407u;
  benchmark::DoNotOptimize(local);
}

template <typename Lock> void lock_bench(benchmark::State &state) {
  static Lock lock;
  std::uint64_t local = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    lock.lock();
    section();
    lock.unlock();
    outside(local, state.range(0));
  }
  state.SetItemsProcessed(state.iterations());
}

DEFINE_SPINLOCK(standin_lock);

void standin_bench(benchmark::State &state) {
  // Every benchmark thread is a processor for as long as it runs.
  static thread_local std::optional<kernel::processor> cpu;
  if (kernel::this_processor() == ~0u)
    cpu.emplace();
  std::uint64_t local = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    spin_lock_bh(&standin_lock);
    section();
    spin_unlock_bh(&standin_lock);
    outside(local, state.range(0));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(lock_bench<ttas_lock>)
    ->Name("lock/ttas")
    ->Arg(64)
    ->Arg(1024)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(lock_bench<futex_lock<0>>)
    ->Name("lock/futex")
    ->Arg(64)
    ->Arg(1024)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(lock_bench<futex_lock<100>>)
    ->Name("lock/adaptive")
    ->Arg(64)
    ->Arg(1024)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(standin_bench)
    ->Name("lock/standin")
    ->Arg(64)
    ->Arg(1024)
    ->ThreadRange(1, 8)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  kernel::boot();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
