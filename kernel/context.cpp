// Process and bottom-half context, bottom-half disabling, and the spin lock
// of a uniprocessor kernel.
//
// The host runs in process context. Packets and timers run in bottom-half
// context, which cannot break into a section of process context that has
// bottom halves disabled; on one processor that is all a spin lock needs to
// do, so a spin lock here never spins. It asserts instead what the kernel
// relies on: it is never taken twice, never released while free, and
// process context takes it only with bottom halves disabled.
#include "kernel/standin.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What a bottom half found on entry, to be found again when it leaves.
struct bottom_half_frame {
  int disabled;
  std::size_t held;
};

struct context_state {
  int disabled = 0;                      // local_bh_disable calls not yet undone
  std::vector<bottom_half_frame> frames; // one per bottom half entered
  std::vector<spinlock_t *> held;        // locks taken and not released
};

inline context_state &context() {
  static auto *const state = new context_state{};
  return *state;
}

bool bottom_halves_off(const context_state &c) {
  return c.disabled > 0 || !c.frames.empty();
}

} // namespace

void local_bh_disable() {
  ++context().disabled;
}

void local_bh_enable() {
  context_state &c = context();
  if (c.disabled == 0)
    standin::panic("local_bh_enable without a matching local_bh_disable");
  --c.disabled;
}

void spin_lock(spinlock_t *lock) {
  context_state &c = context();
  if (lock->locked)
    standin::panic("spin lock %p taken twice", static_cast<void *>(lock));
  if (!bottom_halves_off(c))
    standin::panic("spin lock %p taken in process context with bottom halves enabled",
                   static_cast<void *>(lock));
  lock->locked = 1;
  c.held.push_back(lock);
}

void spin_unlock(spinlock_t *lock) {
  context_state &c = context();
  if (!lock->locked)
    standin::panic("spin lock %p released while not held", static_cast<void *>(lock));
  lock->locked = 0;
  // Locks are mostly released in the reverse order of taking them.
  if (!c.held.empty() && c.held.back() == lock) {
    c.held.pop_back();
    return;
  }
  auto it = std::find(c.held.begin(), c.held.end(), lock);
  if (it != c.held.end())
    c.held.erase(it);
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
  context_state &c = context();
  if (c.frames.empty() && c.disabled > 0)
    panic("bottom half entered while process context has bottom halves disabled");
  c.frames.push_back({c.disabled, c.held.size()});
}

// A bottom half leaves the disabling count and the held locks as it found
// them.
void leave_bottom_half() {
  context_state &c = context();
  if (c.frames.empty())
    panic("bottom half left in process context");
  bottom_half_frame frame = c.frames.back();
  c.frames.pop_back();
  if (c.disabled != frame.disabled)
    panic("bottom half left with bottom halves disabled %d times more than on entry",
          c.disabled - frame.disabled);
  if (c.held.size() != frame.held)
    panic("bottom half left with a spin lock held");
}

// Locks that an earlier boot left held are released, so that a fresh kernel
// starts with every lock free.
void reset_context() {
  context_state &c = context();
  for (spinlock_t *lock : c.held)
    lock->locked = 0;
  c.held.clear();
  c.frames.clear();
  c.disabled = 0;
}

std::string context_leftovers() {
  const context_state &c = context();
  std::string text;
  if (!c.frames.empty())
    text += "still in bottom-half context\n";
  if (c.disabled > 0)
    text += "bottom halves still disabled\n";
  if (c.held.size() == 1)
    text += "a spin lock is held\n";
  else if (c.held.size() > 1)
    text += std::to_string(c.held.size()) + " spin locks are held\n";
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
  return !context().frames.empty();
}

bool locked(const spinlock_t *lock) {
  return lock->locked != 0;
}

} // namespace host
