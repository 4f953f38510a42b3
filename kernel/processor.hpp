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
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kernel {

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
// Services whose calls are counted (kernel::service).
inline constexpr std::size_t counted_services = 5;

// A count that only its processor writes and that the host sums: written
// with relaxed load and store (an ordinary add), read atomically.
using own_count = std::atomic<std::uint64_t>;

inline void bump(own_count &count, std::uint64_t by = 1) {
  count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct processor_state {
  unsigned int number = no_processor;

  // The mark its spin locks hold while it holds them: its number plus 1.
  std::uint32_t mark = 0;

  // Context in one word, so that "bottom halves off" is one test and a
  // packet's entry and exit are a load, a compare and a store: the spin
  // locks held in bits 0-3, the local_bh_disable calls not undone in bits
  // 4-11, the bottom halves entered from bit 16 on. A nested bottom half
  // keeps what it found on entry in `frame` (the low half of the word) to
  // compare on exit; the outermost one was entered from 0.
  std::uint32_t context = 0;
  std::uint32_t frame[max_bottom_halves] = {};
  // The locks held, in the order taken, from held[1]; held[0] stays empty,
  // so that the test for the lock taken last also refuses an empty list.
  spinlock_t *held[max_held_locks + 1] = {};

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

extern thread_local constinit processor_state running_processor;

inline constexpr std::uint32_t one_held_lock = 0x1;
inline constexpr std::uint32_t held_mask = 0xf;
inline constexpr std::uint32_t one_disabled = 0x10;
inline constexpr std::uint32_t disabled_mask = 0xff0;
inline constexpr std::uint32_t one_bottom_half = 0x10000;
inline constexpr std::uint32_t frame_mask = one_bottom_half - 1;
// The most locks held is a power of two, so that holding that many is
// one bit of the count.
static_assert(std::has_single_bit(max_held_locks) && max_held_locks <= held_mask);

[[nodiscard]] inline unsigned int bottom_halves(std::uint32_t context) {
  return context >> 16;
}
[[nodiscard]] inline unsigned int disabled(std::uint32_t context) {
  return (context & disabled_mask) / one_disabled;
}
[[nodiscard]] inline unsigned int held_locks(std::uint32_t context) {
  return context & held_mask;
}

// This thread's state; stops the kernel where the thread is no processor.
[[noreturn]] void not_a_processor();
inline processor_state &current() {
  processor_state &p = running_processor;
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
// Whether any processor but `self` exists.
[[nodiscard]] bool other_processors(const processor_state &self);

// Context: the host runs in process context; packets and timers run in
// bottom-half context between these two calls (they nest). A bottom half
// runs only where bottom halves are enabled, never inside a section of
// process context that disabled them, and leaves the disabling count and
// the held locks as it found them. The common case, a bottom half entered
// from plain process context and left as it was found, is inline; every
// other goes through the checks out of line.
void enter_nested_bottom_half(processor_state &p);
void leave_nested_bottom_half(processor_state &p);

inline void enter_bottom_half(processor_state &p) {
  if (p.context != 0) [[unlikely]]
    return enter_nested_bottom_half(p);
  p.context = one_bottom_half;
}

inline void leave_bottom_half(processor_state &p) {
  if (p.context != one_bottom_half) [[unlikely]]
    return leave_nested_bottom_half(p);
  p.context = 0;
}

// Makes the calling thread a processor if it is none yet (the host thread
// that boots); the first to become one is processor 0.
void adopt_boot_thread();
// Gives back what a processor's cache holds (kernel/slab.cpp).
void drain_cache(processor_state &p);

} // namespace kernel
