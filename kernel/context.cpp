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
#include "kernel/internal.hpp"

#include <atomic>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using kernel::processor_state;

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

// Takes note that `p` holds `lock`, with its context `c` of before.
inline void note_held(processor_state &p, spinlock_t *lock, std::uint32_t c) {
  p.held[kernel::held_locks(c) + 1] = lock;
  p.context = c + kernel::one_held_lock;
}

// Process context without bottom halves disabled, too many locks held, or
// a thread that is no processor (whose context is always 0). Returns
// nothing, so that the lock's own path reaches it by a jump.
[[gnu::noinline]] void lock_refused(const processor_state &p, spinlock_t *lock) {
  if (p.number == kernel::no_processor)
    kernel::not_a_processor();
  if (p.context == 0)
    kernel::panic("spin lock %p taken in process context with bottom halves enabled",
                  static_cast<void *>(lock));
  kernel::panic("more than %u spin locks held by one processor", kernel::max_held_locks);
}

// The lock was found taken: by this processor, which is a bug, or by
// another, which is waited for.
[[gnu::noinline]] void lock_taken(processor_state &p, spinlock_t *lock, u32 found) {
  if ((found & ~waiting) == p.mark)
    kernel::panic("spin lock %p taken twice", static_cast<void *>(lock));
  wait_until_free(lock, p.mark);
  note_held(p, lock, p.context);
}

// Releases the lock for the processor that holds it.
inline void release(spinlock_t *lock) {
  if ((lock->owner.exchange(0, std::memory_order_release) & waiting) != 0) [[unlikely]]
    futex(&lock->owner, FUTEX_WAKE_PRIVATE, 1);
}

// The lock is not the one this processor took last: one taken before it,
// released out of order, or one it does not hold, which stops the kernel.
[[gnu::noinline]] void unlock_out_of_order(processor_state &p, spinlock_t *lock) {
  const u32 owner = lock->owner.load(std::memory_order_relaxed) & ~waiting;
  if (p.number == kernel::no_processor)
    kernel::not_a_processor();
  if (owner == 0)
    kernel::panic("spin lock %p released while not held", static_cast<void *>(lock));
  if (owner != p.mark)
    kernel::panic("spin lock %p released by processor %u, which does not hold it",
                  static_cast<void *>(lock), p.number);
  const unsigned int count = kernel::held_locks(p.context);
  unsigned int i = count;
  while (p.held[i] != lock)
    --i;
  for (; i < count; ++i)
    p.held[i] = p.held[i + 1];
  p.context -= kernel::one_held_lock;
  release(lock);
}

} // namespace

void local_bh_disable() {
  processor_state &p = kernel::current();
  if ((p.context & kernel::disabled_mask) == kernel::disabled_mask) [[unlikely]]
    kernel::panic("local_bh_disable nested too deep");
  p.context += kernel::one_disabled;
}

void local_bh_enable() {
  processor_state &p = kernel::current();
  if (kernel::disabled(p.context) == 0) [[unlikely]]
    kernel::panic("local_bh_enable without a matching local_bh_disable");
  p.context -= kernel::one_disabled;
}

// The lock's own path reads the processor without the check of current():
// a thread that is no processor has context 0, which the refusal tells
// apart, and holds no lock. The slow paths are reached by jumps, so that
// the fast one saves no register.
void spin_lock(spinlock_t *lock) {
  processor_state &p = kernel::running_processor;
  const std::uint32_t c = p.context;
  if (c == 0 || (c & kernel::max_held_locks) != 0) [[unlikely]]
    return lock_refused(p, lock);
  u32 found = 0;
  if (!lock->owner.compare_exchange_strong(found, p.mark, std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[unlikely]]
    return lock_taken(p, lock, found);
  note_held(p, lock, c);
}

// The lock taken last is released at once: this processor took it, so the
// lock holds its mark.
void spin_unlock(spinlock_t *lock) {
  processor_state &p = kernel::running_processor;
  const std::uint32_t c = p.context;
  if (p.held[kernel::held_locks(c)] != lock) [[unlikely]]
    return unlock_out_of_order(p, lock);
  p.context = c - kernel::one_held_lock;
  release(lock);
}

void spin_lock_bh(spinlock_t *lock) {
  local_bh_disable();
  spin_lock(lock);
}

void spin_unlock_bh(spinlock_t *lock) {
  spin_unlock(lock);
  local_bh_enable();
}

namespace kernel {

// A bottom half entered inside another, or refused.
void enter_nested_bottom_half(processor_state &p) {
  const std::uint32_t c = p.context;
  if (c < one_bottom_half)
    panic("bottom half entered while process context has bottom halves disabled");
  if (bottom_halves(c) == max_bottom_halves - 1)
    panic("more than %u bottom halves nested", max_bottom_halves - 1);
  p.frame[bottom_halves(c)] = c & frame_mask;
  p.context = c + one_bottom_half;
}

// A bottom half left inside another, or left otherwise than it was found.
void leave_nested_bottom_half(processor_state &p) {
  if (p.context < one_bottom_half)
    panic("bottom half left in process context");
  const std::uint32_t c = p.context - one_bottom_half;
  const std::uint32_t found = bottom_halves(c) == 0 ? 0 : p.frame[bottom_halves(c)];
  if (disabled(c) != disabled(found))
    panic("bottom half left with bottom halves disabled %d times more than on entry",
          static_cast<int>(disabled(c)) - static_cast<int>(disabled(found)));
  if (held_locks(c) != held_locks(found))
    panic("bottom half left with a spin lock held");
  p.context = c;
}

// Locks that an earlier boot left held by this processor are released, so
// that a fresh kernel starts with every lock free.
void reset_context() {
  adopt_boot_thread();
  processor_state &p = current();
  for (unsigned int i = 1; i <= held_locks(p.context); ++i)
    p.held[i]->owner.store(0, std::memory_order_relaxed);
  p.context = 0;
}

// A thread that is no processor has nothing left behind.
std::string context_leftovers() {
  const std::uint32_t c = running_processor.context;
  std::string text;
  if (bottom_halves(c) != 0)
    text += "still in bottom-half context\n";
  if (disabled(c) > 0)
    text += "bottom halves still disabled\n";
  if (held_locks(c) == 1)
    text += "a spin lock is held\n";
  else if (held_locks(c) > 1)
    text += std::to_string(held_locks(c)) + " spin locks are held\n";
  return text;
}

} // namespace kernel

namespace kernel {

bottom_half::bottom_half() {
  kernel::enter_bottom_half();
}
bottom_half::~bottom_half() {
  kernel::leave_bottom_half();
}

bool in_bottom_half() {
  return kernel::bottom_halves(kernel::running_processor.context) != 0;
}

bool locked(const spinlock_t *lock) {
  return lock->owner.load(std::memory_order_relaxed) != 0;
}

} // namespace kernel
