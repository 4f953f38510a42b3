// The tick counter and the timers.
//
// Time moves only when the host advances it. Underneath the 32-bit jiffies
// runs a 64-bit tick count that never wraps; a timer is queued under the
// 64-bit tick at which it runs, so that expiry order is plain numeric order
// across any wrap of jiffies. Arming reads `expires` as at most 2^31 - 1
// ticks ahead of now, as the kernel compares ticks; a timer armed for now
// or for a tick already passed runs at the next tick. Timers due at the same
// tick run in the order in which they were armed.
//
// A pending timer's entry.next holds a marker that is not none, so that the
// pending test of the boundary holds exactly while the timer is queued.
//
// Any processor may arm and delete timers; one at a time moves time on (the
// timekeeper), and every timer runs on it, in bottom-half context, without
// the timers' lock held, so that a callback may arm and delete timers and
// take the module's lock while other processors do the same. The timer
// whose callback is running is known, so that del_timer_sync on another
// processor waits for it to return.
#include "kernel/internal.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

tick_counter jiffies{kernel::default_start_jiffies};

namespace {

using tick = std::int64_t;
using queue_key = std::pair<tick, std::uint64_t>; // tick to run at, arming number

struct timer_state {
  std::mutex lock; // guards everything below
  tick now = kernel::default_start_jiffies;
  timer_list *running = nullptr;                    // whose callback runs now
  unsigned int keeper = kernel::no_processor;       // the processor moving time on
  std::uint64_t armed = 0;                          // timers armed so far
  std::map<queue_key, timer_list *> queue;          // pending timers, in running order
  std::unordered_map<timer_list *, queue_key> keys; // the queue key of each one
};

inline timer_state &timers() {
  static auto *const state = new timer_state{};
  return *state;
}

// Marks a timer pending. Its value is never followed.
list_head pending_marker;

void set_now(timer_state &t, tick now) {
  t.now = now;
  jiffies.set(static_cast<u32>(now));
}

// The tick at which a timer armed now for `expires` runs.
tick running_tick(const timer_state &t, u32 expires) {
  auto ahead = static_cast<s32>(expires - static_cast<u32>(t.now));
  return ahead > 0 ? t.now + ahead : t.now + 1;
}

void enqueue(timer_state &t, timer_list *timer, u32 expires) {
  if (!timer->function)
    kernel::panic("timer %p armed without a callback", static_cast<void *>(timer));
  timer->expires = expires;
  queue_key key{running_tick(t, expires), t.armed++};
  t.queue.emplace(key, timer);
  t.keys.emplace(timer, key);
  __atomic_store_n(&timer->entry.next, &pending_marker, __ATOMIC_RELAXED);
  timer->entry.prev = &pending_marker;
}

// The module may test whether a timer is pending while the timekeeper takes
// it out of the queue: the link is stored whole.
void detach(timer_list *timer) {
  __atomic_store_n(&timer->entry.next, nullptr, __ATOMIC_RELAXED);
  timer->entry.prev = nullptr;
}

// Takes a timer out of the queue; false when it was not pending.
bool dequeue(timer_state &t, timer_list *timer) {
  auto it = t.keys.find(timer);
  if (it == t.keys.end())
    return false;
  t.queue.erase(it->second);
  t.keys.erase(it);
  detach(timer);
  return true;
}

// Runs every timer due at the current tick, each in bottom-half context and
// no longer pending when its callback starts. A callback may arm timers,
// itself included; those run at a later tick. Called and returns with the
// lock held; each callback runs without it.
void run_due(timer_state &t, std::unique_lock<std::mutex> &held) {
  while (!t.queue.empty() && t.queue.begin()->first.first <= t.now) {
    auto first = t.queue.begin();
    timer_list *timer = first->second;
    t.keys.erase(timer);
    t.queue.erase(first);
    detach(timer);
    t.running = timer;
    held.unlock();
    kernel::enter_bottom_half();
    timer->function(timer->data);
    kernel::leave_bottom_half();
    held.lock();
    t.running = nullptr;
  }
}

// Moves time on to `until`, stopping at each tick at which a timer is due.
// One processor at a time keeps time.
void run_until(timer_state &t, tick until) {
  const unsigned int self = kernel::current().number;
  std::unique_lock held(t.lock);
  if (t.keeper != kernel::no_processor)
    kernel::panic("time moved on by processor %u while processor %u moves it on", self, t.keeper);
  t.keeper = self;
  while (!t.queue.empty() && t.queue.begin()->first.first <= until) {
    set_now(t, t.queue.begin()->first.first);
    run_due(t, held);
  }
  set_now(t, until);
  t.keeper = kernel::no_processor;
}

} // namespace

void init_timer(timer_list *timer) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  if (t.keys.count(timer) != 0)
    kernel::panic("init_timer of pending timer %p", static_cast<void *>(timer));
  detach(timer);
}

int __mod_timer(timer_list *timer, u32 expires) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  if (t.keys.count(timer) != 0)
    kernel::panic("__mod_timer of pending timer %p: re-arm it with mod_timer",
                  static_cast<void *>(timer));
  enqueue(t, timer, expires);
  return 0;
}

int mod_timer(timer_list *timer, u32 expires) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  auto it = t.keys.find(timer);
  bool pending = it != t.keys.end();
  // Re-arming at the same expiry leaves the timer where it stands.
  if (pending && timer->expires == expires)
    return 1;
  if (pending)
    dequeue(t, timer);
  enqueue(t, timer, expires);
  return pending ? 1 : 0;
}

int del_timer(timer_list *timer) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  return dequeue(t, timer) ? 1 : 0;
}

// Waits outside the lock: the callback it waits for may itself arm or
// delete timers.
int del_timer_sync(timer_list *timer) {
  timer_state &t = timers();
  const unsigned int self = kernel::current().number;
  bool was_pending = false;
  for (;;) {
    std::unique_lock held(t.lock);
    was_pending = dequeue(t, timer) || was_pending;
    if (t.running != timer)
      return was_pending ? 1 : 0;
    if (t.keeper == self)
      kernel::panic("del_timer_sync of timer %p from its own callback", static_cast<void *>(timer));
    held.unlock();
    std::this_thread::yield();
  }
}

namespace kernel {

// Timers still pending from an earlier boot are dropped and no longer
// pending.
void reset_time(u32 start) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  for (auto &[key, timer] : t.queue)
    detach(timer);
  t.queue.clear();
  t.keys.clear();
  t.armed = 0;
  set_now(t, start);
}

std::string time_leftovers() {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  std::size_t pending = t.queue.size();
  if (pending == 0)
    return "";
  return std::to_string(pending) + (pending == 1 ? " timer pending\n" : " timers pending\n");
}

} // namespace kernel

namespace kernel {

// Pending timers keep their expiry and are queued anew against the new
// time: one whose expiry is now past runs at the next tick.
void set_jiffies(u32 now) {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  set_now(t, now);
  std::map<queue_key, timer_list *> requeued;
  for (auto &[key, timer] : t.queue) {
    queue_key moved{running_tick(t, timer->expires), key.second};
    requeued.emplace(moved, timer);
    t.keys[timer] = moved;
  }
  t.queue.swap(requeued);
}

void advance(u32 ticks) {
  timer_state &t = timers();
  tick now;
  {
    const std::lock_guard held(t.lock);
    now = t.now;
  }
  run_until(t, now + ticks);
}

void advance_to(u32 when) {
  auto ahead = static_cast<s32>(when - jiffies);
  if (ahead > 0)
    advance(static_cast<u32>(ahead));
}

std::optional<u32> next_timer() {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  if (t.queue.empty())
    return std::nullopt;
  return static_cast<u32>(t.queue.begin()->first.first);
}

std::size_t pending_timers() {
  timer_state &t = timers();
  const std::lock_guard held(t.lock);
  return t.queue.size();
}

} // namespace kernel
