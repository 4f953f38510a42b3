// Process and bottom-half context, bottom-half disabling, and the spin lock
// of a multiprocessor kernel.
//
// Each processor runs in process context; packets and timers run in bottom-
// half context, which cannot break into a section of process context that
// has bottom halves disabled on the same processor. A spin lock keeps other
// processors out: it is a test-and-test-and-set lock that spins on a plain
// read while another processor holds it. It asserts, per processor, what
// the kernel relies on: it is never taken twice by one processor, never
// released by one that does not hold it, and process context takes it only
// with bottom halves disabled. With one processor it never spins.
#include "kernel/standin.hpp"

#include <atomic>
#include <string>

namespace {

using standin::processor_state;

bool bottom_halves_off(const processor_state &p) {
  return p.disabled > 0 || p.bottom_halves != 0;
}

// The value a lock holds while processor `p` holds it.
u32 owner_mark(const processor_state &p) {
  return p.number + 1;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

[[gnu::noinline]] void spin_until_free(spinlock_t *lock, u32 mark) {
  u32 expected = 0;
  do {
    while (lock->owner.load(std::memory_order_relaxed) != 0)
      cpu_relax();
    expected = 0;
  } while (!lock->owner.compare_exchange_weak(expected, mark, std::memory_order_acquire,
                                              std::memory_order_relaxed));
}

void forget_held(processor_state &p, spinlock_t *lock) {
  // Locks are mostly released in the reverse order of taking them.
  unsigned int i = p.held_count;
  while (i > 0 && p.held[i - 1] != lock)
    --i;
  if (i == 0)
    return;
  for (; i < p.held_count; ++i)
    p.held[i - 1] = p.held[i];
  --p.held_count;
}

} // namespace

void local_bh_disable() {
  ++standin::current().disabled;
}

void local_bh_enable() {
  processor_state &p = standin::current();
  if (p.disabled == 0)
    standin::panic("local_bh_enable without a matching local_bh_disable");
  --p.disabled;
}

void spin_lock(spinlock_t *lock) {
  processor_state &p = standin::current();
  const u32 mark = owner_mark(p);
  if (lock->owner.load(std::memory_order_relaxed) == mark)
    standin::panic("spin lock %p taken twice", static_cast<void *>(lock));
  if (!bottom_halves_off(p))
    standin::panic("spin lock %p taken in process context with bottom halves enabled",
                   static_cast<void *>(lock));
  if (p.held_count == standin::max_held_locks)
    standin::panic("more than %u spin locks held by one processor", standin::max_held_locks);
  u32 expected = 0;
  if (!lock->owner.compare_exchange_strong(expected, mark, std::memory_order_acquire,
                                           std::memory_order_relaxed))
    spin_until_free(lock, mark);
  p.held[p.held_count++] = lock;
}

void spin_unlock(spinlock_t *lock) {
  processor_state &p = standin::current();
  const u32 owner = lock->owner.load(std::memory_order_relaxed);
  if (owner == 0)
    standin::panic("spin lock %p released while not held", static_cast<void *>(lock));
  if (owner != owner_mark(p))
    standin::panic("spin lock %p released by processor %u, which does not hold it",
                   static_cast<void *>(lock), p.number);
  if (p.held_count != 0 && p.held[p.held_count - 1] == lock)
    --p.held_count;
  else
    forget_held(p, lock);
  lock->owner.store(0, std::memory_order_release);
}

void spin_lock_bh(spinlock_t *lock) {
  local_bh_disable();
  spin_lock(lock);
}

void spin_unlock_bh(spinlock_t *lock) {
  spin_unlock(lock);
  local_bh_enable();
}

namespace standin {

// A bottom half runs only where bottom halves are enabled: never inside a
// section of process context that disabled them.
void enter_bottom_half() {
  processor_state &p = current();
  if (p.bottom_halves == 0 && p.disabled > 0)
    panic("bottom half entered while process context has bottom halves disabled");
  if (p.bottom_halves == max_bottom_halves)
    panic("more than %u bottom halves nested", max_bottom_halves);
  p.frame_disabled[p.bottom_halves] = p.disabled;
  p.frame_held[p.bottom_halves] = p.held_count;
  ++p.bottom_halves;
}

// A bottom half leaves the disabling count and the held locks as it found
// them.
void leave_bottom_half() {
  processor_state &p = current();
  if (p.bottom_halves == 0)
    panic("bottom half left in process context");
  --p.bottom_halves;
  if (p.disabled != p.frame_disabled[p.bottom_halves])
    panic("bottom half left with bottom halves disabled %d times more than on entry",
          p.disabled - p.frame_disabled[p.bottom_halves]);
  if (p.held_count != p.frame_held[p.bottom_halves])
    panic("bottom half left with a spin lock held");
}

// Locks that an earlier boot left held by this processor are released, so
// that a fresh kernel starts with every lock free.
void reset_context() {
  adopt_boot_thread();
  processor_state &p = current();
  for (unsigned int i = 0; i < p.held_count; ++i)
    p.held[i]->owner.store(0, std::memory_order_relaxed);
  p.held_count = 0;
  p.bottom_halves = 0;
  p.disabled = 0;
}

// A thread that is no processor has nothing left behind.
std::string context_leftovers() {
  const processor_state &p = this_processor;
  std::string text;
  if (p.bottom_halves != 0)
    text += "still in bottom-half context\n";
  if (p.disabled > 0)
    text += "bottom halves still disabled\n";
  if (p.held_count == 1)
    text += "a spin lock is held\n";
  else if (p.held_count > 1)
    text += std::to_string(p.held_count) + " spin locks are held\n";
  return text;
}

} // namespace standin

namespace host {

bottom_half::bottom_half() {
  standin::enter_bottom_half();
}
bottom_half::~bottom_half() {
  standin::leave_bottom_half();
}

bool in_bottom_half() {
  return standin::this_processor.bottom_halves != 0;
}

bool locked(const spinlock_t *lock) {
  return lock->owner.load(std::memory_order_relaxed) != 0;
}

} // namespace host
