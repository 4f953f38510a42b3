// The processors of the user-space kernel (kernel/processor.cpp): each host
// thread that runs module code is one, with its own context, its own cache
// of free slab slots and its own counts, as a kernel keeps per-CPU data.
//
// A thread's state is one thread_local object with constant initialisation
// and no destructor, so that reaching it costs one thread-pointer-relative
// access and no guard. Only its own thread writes it; the fields that other
// threads read (counts summed by the host, the filter's reading mark) are
// atomics written with relaxed stores by the owner.
#pragma once

#include "boundary/kernel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace standin {

// Processors a host may have at once.
inline constexpr unsigned int max_processors = 64;
// The number of a thread that is no processor.
inline constexpr unsigned int no_processor = ~0u;
// Bottom halves nested in one another on one processor, and spin locks one
// processor holds at once.
inline constexpr unsigned int max_bottom_halves = 16;
inline constexpr unsigned int max_held_locks = 8;
// Slab size classes.
inline constexpr std::size_t slab_classes = 24;
// Services whose calls are counted (host::service).
inline constexpr std::size_t counted_services = 5;

// A count that only its processor writes and that the host sums: written
// with relaxed load and store (an ordinary add), read atomically.
using own_count = std::atomic<std::uint64_t>;

inline void bump(own_count &count, std::uint64_t by = 1) {
  count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct processor_state {
  unsigned int number = no_processor;

  // Context in one word, so that "bottom halves off" is one test: the
  // local_bh_disable calls not undone in the low half, the bottom halves
  // entered in the high half. Each bottom half keeps what it found on entry
  // (the disabling count, and the spin locks held in the high half).
  std::uint32_t context = 0;
  std::uint32_t frame[max_bottom_halves] = {};
  unsigned int held_count = 0;
  spinlock_t *held[max_held_locks] = {};

  // The filter's mark while a packet runs through a table: the epoch in
  // which it started, 0 between packets (kernel/filter_rcu.cpp).
  std::atomic<std::uint64_t> reading{0};

  // Allocation counts, each bumped once per event: kmalloc calls that
  // succeeded (never reset, so that each kmalloc bumps this count alone for
  // the objects), objects that allocate() handed out less those kfree took
  // back, and their bytes. The last two wrap: only their sums over
  // processors count. Then calls of each failing service made while no
  // failure was armed.
  own_count kmallocs{0};
  own_count live_objects{0};
  own_count live_bytes{0};
  own_count calls[counted_services] = {};

  // Free slab slots kept for this processor's next allocations: per class
  // a list threaded through the slots' first words (kernel/slab.cpp), and
  // its length. Two arrays rather than one of pairs, so that each is
  // reached from the thread pointer with one scaled index.
  void *cache[slab_classes] = {};
  unsigned int cached[slab_classes] = {};
};

extern thread_local constinit processor_state this_processor;

inline constexpr std::uint32_t one_bottom_half = 0x10000;
inline constexpr std::uint32_t disabled_mask = one_bottom_half - 1;

[[nodiscard]] inline unsigned int bottom_halves(const processor_state &p) {
  return p.context >> 16;
}
[[nodiscard]] inline unsigned int disabled(const processor_state &p) {
  return p.context & disabled_mask;
}

// This thread's state; stops the kernel where the thread is no processor.
[[noreturn]] void not_a_processor();
inline processor_state &current() {
  processor_state &p = this_processor;
  if (p.number == no_processor) [[unlikely]]
    not_a_processor();
  return p;
}

// Sums over every processor and those gone before (a processor that ends
// leaves its counts behind): objects live (kmalloc's and allocate()'s), their
// bytes, and kmalloc calls that succeeded since boot.
struct processor_totals {
  std::uint64_t live_objects, live_bytes, allocations;
  std::uint64_t calls[counted_services];
};
[[nodiscard]] processor_totals sum_processors();
// Starts the counts that start afresh at boot (kmalloc calls that
// succeeded, calls of each service) from 0; the live counts go on.
void reset_counts();

// The oldest reading mark among the processors but `self`: the epoch of the
// earliest packet still running through a table elsewhere, 0 when none is.
[[nodiscard]] std::uint64_t oldest_reading(const processor_state &self);

// What a bottom half leaves as it found it: the disabling count and the
// spin locks held.
[[nodiscard]] inline std::uint32_t frame_of(const processor_state &p) {
  return (p.context & disabled_mask) | p.held_count << 16;
}

// Context: the host runs in process context; packets and timers run in
// bottom-half context between these two calls (they nest). A bottom half
// runs only where bottom halves are enabled, never inside a section of
// process context that disabled them, and leaves the disabling count and
// the held locks as it found them.
[[noreturn]] void bottom_half_refused(const processor_state &p);
[[noreturn]] void bottom_half_not_entered();
[[noreturn]] void bottom_half_left_unbalanced(const processor_state &p);

inline void enter_bottom_half(processor_state &p) {
  const std::uint32_t c = p.context;
  if (c - 1 < disabled_mask || c >> 16 == max_bottom_halves - 1) [[unlikely]]
    bottom_half_refused(p);
  p.frame[c >> 16] = frame_of(p);
  p.context = c + one_bottom_half;
}

inline void leave_bottom_half(processor_state &p) {
  if (p.context < one_bottom_half) [[unlikely]]
    bottom_half_not_entered();
  p.context -= one_bottom_half;
  if (p.frame[p.context >> 16] != frame_of(p)) [[unlikely]]
    bottom_half_left_unbalanced(p);
}

// Makes the calling thread a processor if it is none yet (the host thread
// that boots); the first to become one is processor 0.
void adopt_boot_thread();
// Gives back what a processor's cache holds (kernel/slab.cpp).
void drain_cache(processor_state &p);

} // namespace standin
