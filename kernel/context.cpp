// Process and bottom-half context, bottom-half disabling, and the spin lock
// of a multiprocessor kernel.
//
// Each processor runs in process context; packets and timers run in bottom-
// half context, which cannot break into a section of process context that
// has bottom halves disabled on the same processor. A spin lock keeps other
// processors out: a processor that finds it taken sleeps on a futex until
// the holder wakes it, which under contention here beats spinning on a
// plain read (bench/README.md, "Processors"). It asserts, per processor, what
// the kernel relies on: it is never taken twice by one processor, never
// released by one that does not hold it, and process context takes it only
// with bottom halves disabled. With one processor it never spins.
#include "kernel/standin.hpp"

#include <atomic>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using standin::processor_state;

// The value a lock holds while processor `p` holds it.
inline u32 owner_mark(const processor_state &p) {
  return p.number + 1;
}

// The lock word: 0 when free, else the holder's mark, with this bit set
// once a processor may be asleep waiting for it.
constexpr u32 waiting = 0x80000000u;

[[gnu::noinline]] void futex(std::atomic<u32> *word, int op, u32 value) {
  syscall(SYS_futex, reinterpret_cast<u32 *>(word), op, value, nullptr, nullptr, 0);
}

// Sleeps until the holder wakes it, as a futex-backed lock does; a lock
// taken after sleeping keeps the waiting bit, so that its release wakes the
// next sleeper.
[[gnu::noinline]] void wait_until_free(spinlock_t *lock, u32 mark) {
  for (;;) {
    u32 seen = lock->owner.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (lock->owner.compare_exchange_weak(seen, mark | waiting, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return;
      continue;
    }
    if ((seen & waiting) == 0 &&
        !lock->owner.compare_exchange_weak(seen, seen | waiting, std::memory_order_relaxed))
      continue;
    futex(&lock->owner, FUTEX_WAIT_PRIVATE, seen | waiting);
  }
}

[[gnu::noinline]] void forget_held(processor_state &p, spinlock_t *lock) {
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

[[gnu::noinline, noreturn]] void lock_refused(const processor_state &p, spinlock_t *lock) {
  if (p.context == 0)
    standin::panic("spin lock %p taken in process context with bottom halves enabled",
                   static_cast<void *>(lock));
  standin::panic("more than %u spin locks held by one processor", standin::max_held_locks);
}

// The lock was found taken: by this processor, which is a bug, or by
// another, which is waited for.
[[gnu::noinline]] void lock_taken(const processor_state &p, spinlock_t *lock, u32 found) {
  if ((found & ~waiting) == owner_mark(p))
    standin::panic("spin lock %p taken twice", static_cast<void *>(lock));
  wait_until_free(lock, owner_mark(p));
}

[[gnu::noinline, noreturn]] void unlock_refused(const processor_state &p, spinlock_t *lock,
                                                u32 owner) {
  if (owner == 0)
    standin::panic("spin lock %p released while not held", static_cast<void *>(lock));
  standin::panic("spin lock %p released by processor %u, which does not hold it",
                 static_cast<void *>(lock), p.number);
}

} // namespace

void local_bh_disable() {
  processor_state &p = standin::current();
  if (standin::disabled(p) == standin::disabled_mask) [[unlikely]]
    standin::panic("local_bh_disable nested too deep");
  ++p.context;
}

void local_bh_enable() {
  processor_state &p = standin::current();
  if (standin::disabled(p) == 0) [[unlikely]]
    standin::panic("local_bh_enable without a matching local_bh_disable");
  --p.context;
}

void spin_lock(spinlock_t *lock) {
  processor_state &p = standin::current();
  if (p.context == 0 || p.held_count == standin::max_held_locks) [[unlikely]]
    lock_refused(p, lock);
  u32 found = 0;
  if (!lock->owner.compare_exchange_strong(found, owner_mark(p), std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[unlikely]]
    lock_taken(p, lock, found);
  p.held[p.held_count++] = lock;
}

void spin_unlock(spinlock_t *lock) {
  processor_state &p = standin::current();
  const u32 owner = lock->owner.load(std::memory_order_relaxed) & ~waiting;
  if (owner != owner_mark(p)) [[unlikely]]
    unlock_refused(p, lock, owner);
  if (p.held[p.held_count - 1] == lock) [[likely]]
    --p.held_count;
  else
    forget_held(p, lock);
  if ((lock->owner.exchange(0, std::memory_order_release) & waiting) != 0) [[unlikely]]
    futex(&lock->owner, FUTEX_WAKE_PRIVATE, 1);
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

void bottom_half_refused(const processor_state &p) {
  if (bottom_halves(p) == max_bottom_halves - 1)
    panic("more than %u bottom halves nested", max_bottom_halves - 1);
  panic("bottom half entered while process context has bottom halves disabled");
}

void bottom_half_not_entered() {
  panic("bottom half left in process context");
}

void bottom_half_left_unbalanced(const processor_state &p) {
  const std::uint32_t found = p.frame[bottom_halves(p)];
  if (disabled(p) != (found & disabled_mask))
    panic("bottom half left with bottom halves disabled %d times more than on entry",
          static_cast<int>(disabled(p)) - static_cast<int>(found & disabled_mask));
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
  p.context = 0;
}

// A thread that is no processor has nothing left behind.
std::string context_leftovers() {
  const processor_state &p = this_processor;
  std::string text;
  if (bottom_halves(p) != 0)
    text += "still in bottom-half context\n";
  if (disabled(p) > 0)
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
  return standin::bottom_halves(standin::this_processor) != 0;
}

bool locked(const spinlock_t *lock) {
  return lock->owner.load(std::memory_order_relaxed) != 0;
}

} // namespace host
