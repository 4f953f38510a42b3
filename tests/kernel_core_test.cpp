// The core services of the user-space kernel: allocation, failure
// injection, the log, context and lock, timers and socket buffers.
#include "kernel/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Every object comes straight from the system allocator: no slabs, no
// poison, and a freed slot is not handed out again on purpose.
constexpr bool slab_allocator = false;
#else
constexpr bool slab_allocator = true;
#endif

// The release build leaves out the poisoning of freed slots and its check.
#if defined(VESKORIN_POISON) && VESKORIN_POISON == 0
constexpr bool poisoning = false;
#else
constexpr bool poisoning = true;
#endif

// A death test runs its statement in a child process. The threadsafe style
// starts the test program anew for it; the 32-bit MIPS build runs under
// user-mode emulation, which cannot start a MIPS program anew, so there the
// child is forked from the (single-threaded) test instead.
#if defined(__mips__)
constexpr const char *death_test_style = "fast";
#else
constexpr const char *death_test_style = "threadsafe";
#endif

// Boots a fresh kernel before a case and afterwards demands an empty leftovers report, so a case
// that forgets an allocation, a timer or a lock fails even when its own checks passed. A case may
// boot again itself to start from other settings.
class kernel_core : public testing::Test {
protected:
  void SetUp() override {
    // The first name is the test library's flag, the second the constant above. The flag must be
    // set before a case reaches its first EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, death_test_style);
    host::boot();
  }
  void TearDown() override { EXPECT_EQ(host::leftovers(), ""); }
};

// ---------------------------------------------------------------- allocation

TEST_F(kernel_core, objects_of_mixed_sizes_never_overlap_and_are_all_counted) {
  // The fixed seed makes the sizes repeat from run to run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  SCOPED_TRACE("seed 20240611");
  struct object {
    unsigned char *at;
    std::size_t size;
    unsigned char fill;
  };
  std::vector<object> objects;
  std::size_t bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    // Mostly small objects, some above the largest size class.
    std::size_t size = i % 10 == 0 ? rng() % 3000 : rng() % 130;
    auto *at = static_cast<unsigned char *>(kmalloc(size, GFP_ATOMIC));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 8, 0u) << "size " << size;
    // The fill byte wraps at 256, but objects allocated one after another get different bytes, so
    // an overlap between them shows as a wrong byte.
    auto fill = static_cast<unsigned char>(i);
    std::memset(at, fill, size);
    objects.push_back({at, size, fill});
    bytes += size;
  }
  EXPECT_EQ(host::memory().live_objects, objects.size());
  // live_bytes adds up the sizes asked for, not the rounded sizes of the slots. What the allocator
  // really took from the system is reserved_bytes, which can only be as large or larger.
  EXPECT_EQ(host::memory().live_bytes, bytes);
  EXPECT_EQ(host::memory().allocations, objects.size());
  EXPECT_GE(host::memory().reserved_bytes, bytes);

  // Objects are freed in random order, and each is checked just before its own free. Damage done
  // by freeing the others, such as poison written too far, is found as well.
  std::shuffle(objects.begin(), objects.end(), rng);
  for (const object &o : objects) {
    ASSERT_EQ(std::count(o.at, o.at + o.size, o.fill), static_cast<std::ptrdiff_t>(o.size))
        << "object of " << o.size << " bytes was overwritten";
    kfree(o.at);
  }
  EXPECT_EQ(host::memory().live_objects, 0u);
  EXPECT_EQ(host::memory().live_bytes, 0u);
  // allocations is a running count of successes since the boot, so freeing does not lower it.
  EXPECT_EQ(host::memory().allocations, objects.size());
}

// The module's hot records: 40 and 24 bytes on the 64-bit host, 48 and 20
// on the 32-bit platform, 80 for an entry on the host.
TEST_F(kernel_core, many_small_objects_cost_at_most_a_tenth_more_than_their_size) {
  for (std::size_t size : {20u, 24u, 40u, 48u, 80u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    constexpr std::size_t count = 20000;
    // Only the growth of the reservation is measured, because memory taken for the earlier sizes
    // may still be reserved.
    std::size_t reserved_before = host::memory().reserved_bytes;
    std::vector<unsigned char *> objects;
    for (std::size_t i = 0; i < count; ++i) {
      objects.push_back(static_cast<unsigned char *>(kmalloc(size, GFP_ATOMIC)));
      std::memset(objects.back(), static_cast<int>(i), size);
    }
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(std::count(objects[i], objects[i] + size, static_cast<unsigned char>(i)),
                static_cast<std::ptrdiff_t>(size))
          << "object " << i << " was overwritten";
    double per_object =
        static_cast<double>(host::memory().reserved_bytes - reserved_before) / count;
    // A 20-byte record sits in the 24-byte class.
    double class_size = static_cast<double>((size + 7) / 8 * 8);
    // For size 20 the class is (20 + 7) / 8 * 8 = 24 bytes, so the limit is 26.4 bytes an object.
    // Everything the allocator adds, including unused room in the last slab, has to fit into that
    // tenth.
    EXPECT_LE(per_object, 1.1 * class_size);
    // The lower bound catches a reservation count that does not grow with the objects, which would
    // pass the upper bound unnoticed.
    EXPECT_GE(per_object, static_cast<double>(size));
    for (void *object : objects)
      kfree(object);
  }
}

TEST_F(kernel_core, freed_slot_is_poisoned_and_handed_out_again) {
  if (!slab_allocator)
    GTEST_SKIP() << "the system allocator serves every object";
  if (!poisoning)
    GTEST_SKIP() << "this build does not poison freed slots";
  auto *first = static_cast<unsigned char *>(kmalloc(40, GFP_ATOMIC));
  void *neighbour = kmalloc(40, GFP_ATOMIC); // keeps the slab in use
  // Zeroes make sure that the 0x6b bytes counted below were written by kfree and were not there
  // before.
  std::memset(first, 0, 40);
  kfree(first);
  EXPECT_EQ(std::count(first, first + 40, 0x6b), 40);
  void *again = kmalloc(40, GFP_ATOMIC);
  // The slot freed last is the one served next for the same size, which the write-after-free case
  // below relies on too.
  EXPECT_EQ(again, first);
  kfree(again);
  kfree(neighbour);
}

TEST_F(kernel_core, freeing_nothing_does_nothing) {
  kfree(nullptr);
  EXPECT_EQ(host::memory().live_objects, 0u);
}

TEST_F(kernel_core, wrong_frees_stop_the_kernel) {
  EXPECT_DEATH(
      {
        void *object = kmalloc(40, GFP_ATOMIC);
        kfree(object);
        kfree(object);
      },
      "kernel BUG: .*kfree");
  EXPECT_DEATH(
      {
        int on_stack = 0;
        kfree(&on_stack);
      },
      "kernel BUG: .*kfree");
  // An offset of 8 keeps the pointer aligned as kmalloc would return it, so an alignment check
  // alone could not tell it from a real object.
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(40, GFP_ATOMIC));
        kfree(object + 8);
      },
      "kernel BUG: .*kfree");
  // 4000 bytes is above the largest size class, so a pointer into the middle of an object must be
  // caught there too and not only within a slab.
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(4000, GFP_ATOMIC));
        kfree(object + 8);
      },
      "kernel BUG: .*kfree");
}

TEST_F(kernel_core, write_after_free_stops_the_kernel_at_the_next_allocation) {
  if (!slab_allocator)
    GTEST_SKIP() << "the sanitizer reports a write after free itself";
  if (!poisoning)
    GTEST_SKIP() << "this build does not poison freed slots, so cannot see the write";
  // Byte 39 is the last of the object, so the check has to cover the whole slot. The write itself
  // goes unnoticed; the kernel stops when the next kmalloc of that size takes the slot and finds
  // its poison changed.
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(40, GFP_ATOMIC));
        kfree(object);
        object[39] = 0;
        (void)kmalloc(40, GFP_ATOMIC);
      },
      "kernel BUG: .*written after it was freed");
}

TEST_F(kernel_core, live_objects_outlast_a_boot_and_show_as_leftovers) {
  void *object = kmalloc(40, GFP_ATOMIC);
  // A boot starts the count of allocations anew but neither frees nor forgets live objects. The
  // pointer stays valid and must still be freed below, or TearDown would report it.
  host::boot();
  EXPECT_EQ(host::memory().live_objects, 1u);
  EXPECT_EQ(host::memory().allocations, 0u);
  EXPECT_NE(host::leftovers().find("1 live allocation (40 bytes)\n"), std::string::npos)
      << host::leftovers();
  kfree(object);
}

// ---------------------------------------------------------------- failures

struct failure_case {
  const char *name;
  // A plain function pointer, so the arming lambdas in the table cannot capture anything. It is
  // called after the case's boot and its one uncounted allocation.
  void (*arm)();
  std::vector<std::size_t> sizes; // of the calls made after arming
  std::string outcome;            // per call: F failed, S succeeded
};

TEST_F(kernel_core, armed_failures_hit_exactly_their_calls) {
  // The string gives the result of each call after arming. fail_next hits the coming calls and is
  // then used up, while fail_nth counts from one, so "nth 3" spares two calls first. fail_size
  // stays armed and hits each call of exactly that size: with 40 armed, the sizes 40, 48, 40, 0,
  // 40 give FSFSF.
  const failure_case cases[] = {
      {"next 2", [] { host::fail_next(host::service::kmalloc, 2); }, {8, 8, 8, 8}, "FFSS"},
      {"next 0", [] { host::fail_next(host::service::kmalloc, 0); }, {8, 8}, "SS"},
      {"nth 3", [] { host::fail_nth(host::service::kmalloc, 3); }, {8, 8, 8, 8, 8}, "SSFSS"},
      {"nth 1 and 2",
       [] {
         // The later call is armed first: the order of arming does not matter, and a second
         // fail_nth adds to the first instead of replacing it.
         host::fail_nth(host::service::kmalloc, 2);
         host::fail_nth(host::service::kmalloc, 1);
       },
       {8, 8, 8},
       "FFS"},
      {"size 40",
       [] { host::fail_size(host::service::kmalloc, 40); },
       {40, 48, 40, 0, 40},
       "FSFSF"},
      {"next 1 and size 48",
       [] {
         // The two kinds work side by side. The first call fails by count, the second has size 40
         // and succeeds, and the third fails by its size.
         host::fail_next(host::service::kmalloc, 1);
         host::fail_size(host::service::kmalloc, 48);
       },
       {40, 40, 48},
       "FSF"},
      {"another service", [] { host::fail_next(host::service::alloc_skb, 5); }, {8, 8}, "SS"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The boot drops the faults and call counts of the previous table row, which would otherwise
    // leak into this one.
    host::boot();
    // Calls before arming do not count towards it.
    kfree(kmalloc(8, GFP_ATOMIC));
    c.arm();
    std::string outcome;
    for (std::size_t size : c.sizes) {
      void *object = kmalloc(size, GFP_ATOMIC);
      outcome += object ? 'S' : 'F';
      // After a failed call this frees a null pointer, which does nothing.
      kfree(object);
    }
    EXPECT_EQ(outcome, c.outcome);
    // A failed call still counts as a call but not as an allocation. For "next 2" that makes 1 + 4
    // = 5 calls and 1 + 2 = 3 allocations.
    EXPECT_EQ(host::calls(host::service::kmalloc), 1 + c.sizes.size());
    EXPECT_EQ(host::memory().allocations,
              1 + static_cast<std::size_t>(std::count(outcome.begin(), outcome.end(), 'S')));
  }
}

TEST_F(kernel_core, cleared_and_rebooted_faults_hit_nothing) {
  host::fail_next(host::service::kmalloc, 10);
  host::fail_size(host::service::kmalloc, 8);
  host::clear_faults();
  void *object = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(object, nullptr);
  kfree(object);

  // This fault would hit the very next kmalloc if the boot did not discard it.
  host::fail_nth(host::service::kmalloc, 1);
  host::boot();
  EXPECT_EQ(host::calls(host::service::kmalloc), 0u);
  object = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(object, nullptr);
  kfree(object);
}

// ---------------------------------------------------------------- log

TEST_F(kernel_core, log_keeps_each_line_as_printed) {
  // Lines are split at newlines and not at printk calls: one call can give two entries, and three
  // calls can give one.
  printk("veskorin: no mem for new entry\n");
  printk("two %s\nlines %d\n", "whole", 2);
  printk("a line in ");
  printk("three ");
  printk("parts\n");
  printk("unfinished");
  // Together with "unfinished" and the newline this makes an entry of 1011 characters, which must
  // come back whole although it was printed in two calls.
  std::string long_line(1000, 'x');
  printk("%s\n", long_line.c_str());
  EXPECT_EQ(host::log(), (std::vector<std::string>{
                             "veskorin: no mem for new entry\n",
                             "two whole\n",
                             "lines 2\n",
                             "a line in three parts\n",
                             "unfinished" + long_line + "\n",
                         }));
  host::clear_log();
  EXPECT_TRUE(host::log().empty());
}

TEST_F(kernel_core, echoed_log_lines_go_to_standard_error) {
  host::echo_log(true);
  testing::internal::CaptureStderr();
  printk("seen\n");
  // Echoing stops while standard error is still being captured, so the second line would show up
  // in the capture if it were echoed.
  host::echo_log(false);
  printk("unseen\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "seen\n");
}

// ---------------------------------------------------------------- context and lock

TEST_F(kernel_core, spin_lock_with_bottom_halves_off_in_either_context) {
  DEFINE_SPINLOCK(lock);
  spin_lock_bh(&lock);
  EXPECT_TRUE(host::locked(&lock));
  // Both lines come from the one spin_lock_bh call, and the spin_unlock_bh below has to remove
  // both.
  EXPECT_EQ(host::leftovers(), "bottom halves still disabled\na spin lock is held\n");
  spin_unlock_bh(&lock);
  EXPECT_FALSE(host::locked(&lock));
  EXPECT_EQ(host::leftovers(), "");

  EXPECT_FALSE(host::in_bottom_half());
  {
    // Entering the guard's scope is what permits the plain spin_lock; its end returns the thread
    // to process context.
    host::bottom_half packet;
    EXPECT_TRUE(host::in_bottom_half());
    spin_lock(&lock);
    EXPECT_TRUE(host::locked(&lock));
    spin_unlock(&lock);
  }
  EXPECT_FALSE(host::in_bottom_half());
}

TEST_F(kernel_core, lock_misuse_stops_the_kernel) {
  // The lock is still free in this process at every statement, since the misuse happens only in
  // the child processes. This is why the lone spin_unlock below finds it not held.
  static DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        spin_lock_bh(&lock);
        spin_lock_bh(&lock);
      },
      "kernel BUG: spin lock .* taken twice");
  EXPECT_DEATH(
      {
        host::bottom_half packet;
        spin_lock(&lock);
        spin_lock(&lock);
      },
      "kernel BUG: spin lock .* taken twice");
  EXPECT_DEATH(spin_lock(&lock), "kernel BUG: .*process context with bottom halves enabled");
  EXPECT_DEATH(spin_unlock(&lock), "kernel BUG: .*released while not held");
  EXPECT_DEATH(local_bh_enable(), "kernel BUG: local_bh_enable");
  EXPECT_DEATH(
      {
        host::bottom_half packet;
        spin_lock(&lock);
      },
      "kernel BUG: bottom half left with a spin lock held");
  // Disabling bottom halves in process context promises that none will run, so entering one before
  // they are enabled again is an error.
  EXPECT_DEATH(
      {
        local_bh_disable();
        host::bottom_half packet;
      },
      "kernel BUG: bottom half entered while process context has bottom halves disabled");
}

// ---------------------------------------------------------------- timers

// What a timer callback saw: which timer, the tick, and the context.
struct timer_run {
  // The timer's data value, which the fixture sets to its index in timers.
  unsigned long timer;
  // The tick at which the callback ran, which is later than the expiry when the timer was armed
  // for the past.
  u32 at;
  bool bottom_half;
  bool pending;
};

// A callback receives nothing but an unsigned long, so the timers and what the callbacks saw are
// shared through these globals. The fixture clears the runs and sets up the timers anew for each
// case.
std::vector<timer_run> runs;
timer_list timers[4];
unsigned int rearms_left = 0;
u32 rearm_delay = 0;

// The data must be an index from 0 to 3, as it is used to look up the timer's own pending state.
void record(unsigned long data) {
  runs.push_back({data, jiffies, host::in_bottom_half(), timer_pending(&timers[data])});
}

// Records before arming again, so the entry shows the timer as it was when the callback began.
// rearms_left limits the chain: a value of 3 gives four runs in all.
void record_and_rearm(unsigned long data) {
  record(data);
  if (rearms_left > 0) {
    --rearms_left;
    mod_timer(&timers[data], jiffies + rearm_delay);
  }
}

// Adds four initialised timers to the booted kernel. They are deleted before the base class checks
// for leftovers, since a timer still pending would be reported there and the globals outlive the
// case.
class kernel_timers : public kernel_core {
protected:
  void SetUp() override {
    kernel_core::SetUp();
    runs.clear();
    for (unsigned long i = 0; i < 4; ++i) {
      init_timer(&timers[i]);
      timers[i].function = record;
      timers[i].data = i;
    }
  }
  void TearDown() override {
    for (timer_list &timer : timers)
      del_timer(&timer);
    kernel_core::TearDown();
  }
  // Reduces the runs to pairs of timer and tick, leaving out the context, so that a case can
  // compare the whole sequence at once.
  static std::vector<std::pair<unsigned long, u32>> order() {
    std::vector<std::pair<unsigned long, u32>> seen;
    for (const timer_run &run : runs)
      seen.emplace_back(run.timer, run.at);
    return seen;
  }
};

TEST_F(kernel_timers, run_in_expiry_order_then_arming_order_in_bottom_half_no_longer_pending) {
  u32 now = jiffies;
  EXPECT_EQ(__mod_timer(&timers[0], now + 5), 0);
  EXPECT_EQ(__mod_timer(&timers[1], now + 3), 0);
  EXPECT_EQ(__mod_timer(&timers[2], now + 5), 0);
  // add_timer takes the tick from the expires field, while the other calls get it as an argument.
  timers[3].expires = now + 3;
  add_timer(&timers[3]);
  EXPECT_TRUE(timer_pending(&timers[0]));
  EXPECT_EQ(host::pending_timers(), 4u);
  EXPECT_EQ(host::next_timer(), now + 3);

  // This stops at now + 2, one tick before the first expiry. The next advance ends exactly on now
  // + 5, and timers due on that last tick must still run.
  host::advance(2);
  EXPECT_TRUE(runs.empty());
  host::advance(3);
  using run = std::pair<unsigned long, u32>;
  // Ties go by the order of arming: 1 before 3 at now + 3, and 0 before 2 at now + 5.
  EXPECT_EQ(order(), (std::vector<run>{{1, now + 3}, {3, now + 3}, {0, now + 5}, {2, now + 5}}));
  for (const timer_run &r : runs) {
    EXPECT_TRUE(r.bottom_half);
    EXPECT_FALSE(r.pending);
  }
  EXPECT_FALSE(host::in_bottom_half());
  EXPECT_EQ(jiffies, now + 5);
  EXPECT_EQ(host::pending_timers(), 0u);
  EXPECT_EQ(host::next_timer(), std::nullopt);
}

TEST_F(kernel_timers, order_holds_across_the_wrap_of_the_tick_counter) {
  // The counter starts 16 ticks before it wraps to 0. Timers 3, 1, 2 and 0 are then due in 8, 15,
  // 16 and 24 ticks, although comparing the plain numbers would put timer 2 first.
  host::boot({.start_jiffies = 0xfffffff0u});
  mod_timer(&timers[0], 8);
  mod_timer(&timers[1], 0xffffffffu);
  mod_timer(&timers[2], 0);
  mod_timer(&timers[3], 0xfffffff8u);
  host::advance_to(16);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{3, 0xfffffff8u}, {1, 0xffffffffu}, {2, 0}, {0, 8}}));
  EXPECT_EQ(jiffies, 16u);
}

TEST_F(kernel_timers, arming_for_now_or_the_past_runs_at_the_next_tick) {
  u32 now = jiffies;
  mod_timer(&timers[0], now);
  mod_timer(&timers[1], now - 100);
  // An expiry that has been reached or passed is moved to the next tick. Both timers thus share
  // now + 1 and run in arming order, although timer 1 asked for the earlier tick.
  EXPECT_EQ(host::next_timer(), now + 1);
  host::advance(1);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{0, now + 1}, {1, now + 1}}));
}

TEST_F(kernel_timers, callback_rearms_itself_for_later_ticks) {
  timers[0].function = record_and_rearm;
  u32 now = jiffies;
  for (u32 delay : {0u, 10u}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    runs.clear();
    rearms_left = 3;
    rearm_delay = delay;
    mod_timer(&timers[0], jiffies + 1);
    host::advance(100);
    // A delay of 0 arms for the current tick, which counts as the next one, so the runs are one
    // tick apart. With a delay of 10 they fall on now + 1, 11, 21 and 31.
    u32 step = delay == 0 ? 1 : delay;
    using run = std::pair<unsigned long, u32>;
    EXPECT_EQ(
        order(),
        (std::vector<run>{
            {0, now + 1}, {0, now + 1 + step}, {0, now + 1 + 2 * step}, {0, now + 1 + 3 * step}}));
    // The second round starts where advance left the counter, 100 ticks later, and the expected
    // ticks must move along with it.
    now = jiffies;
  }
}

TEST_F(kernel_timers, long_runs_skip_quiet_ticks) {
  timers[0].function = record_and_rearm;
  // The first run and 9999 more make 10000 runs, the last of them 10,000,000 ticks after the start
  // and so well within the first advance.
  rearms_left = 9999;
  rearm_delay = 1000;
  mod_timer(&timers[0], jiffies + 1000);
  u32 start = jiffies;
  host::advance(100u * 1000u * 1000u);
  // This is the largest distance that still counts as forward in a signed 32-bit difference. With
  // no timer pending, the whole stretch has to be skipped and not walked tick by tick.
  host::advance(0x7fffffffu);
  // An assertion and not an expectation, because runs.back() must not be called on an empty list.
  ASSERT_EQ(runs.size(), 10000u);
  EXPECT_EQ(runs.back().at, start + 10000u * 1000u);
  EXPECT_EQ(jiffies, start + 100u * 1000u * 1000u + 0x7fffffffu);
}

TEST_F(kernel_timers, advance_to_a_past_tick_does_nothing) {
  u32 now = jiffies;
  mod_timer(&timers[0], now + 1);
  // Going forward, now - 1 is 0xffffffff ticks away. It has to be taken as past, or the timer due
  // at now + 1 would run.
  host::advance_to(now - 1);
  EXPECT_EQ(jiffies, now);
  EXPECT_TRUE(runs.empty());
}

TEST_F(kernel_timers, delete_and_rearm_tell_whether_the_timer_was_pending) {
  u32 now = jiffies;
  EXPECT_EQ(del_timer(&timers[0]), 0);
  EXPECT_EQ(mod_timer(&timers[0], now + 10), 0);
  // The return value tells whether the timer was pending before the call. Arming it again moves
  // the one expiry and adds no second, so the timer runs once, at now + 20.
  EXPECT_EQ(mod_timer(&timers[0], now + 20), 1);
  EXPECT_EQ(timers[0].expires, now + 20);
  EXPECT_EQ(mod_timer(&timers[1], now + 30), 0);
  EXPECT_EQ(del_timer(&timers[1]), 1);
  EXPECT_FALSE(timer_pending(&timers[1]));
  EXPECT_EQ(del_timer(&timers[1]), 0);
  EXPECT_EQ(host::leftovers(), "1 timer pending\n");
  host::advance(40);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{0, now + 20}}));
}

TEST_F(kernel_timers, misused_timers_stop_the_kernel) {
  // Unlike mod_timer, __mod_timer may only be used on a timer that is not pending.
  EXPECT_DEATH(
      {
        __mod_timer(&timers[0], jiffies + 10);
        __mod_timer(&timers[0], jiffies + 20);
      },
      "kernel BUG: __mod_timer of pending timer");
  EXPECT_DEATH(
      {
        timers[0].function = nullptr;
        mod_timer(&timers[0], jiffies + 10);
      },
      "kernel BUG: timer .* armed without a callback");
}

TEST_F(kernel_timers, pending_timers_follow_a_new_tick_count) {
  u32 now = jiffies;
  mod_timer(&timers[0], now + 50);
  mod_timer(&timers[1], now + 10);
  // Setting the counter runs no timers. Timer 1 was due at now + 10 and is now overdue, so it runs
  // on the next tick, now + 21, while timer 0 keeps its own tick and runs as the advance ends on
  // now + 50.
  host::set_jiffies(now + 20);
  EXPECT_EQ(host::next_timer(), now + 21);
  host::advance(30);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{1, now + 21}, {0, now + 50}}));
}

// ---------------------------------------------------------------- socket buffers

TEST_F(kernel_core, socket_buffer_fills_to_its_end_and_frees_everything) {
  std::uint64_t kmalloc_calls = host::calls(host::service::kmalloc);
  sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(host::calls(host::service::alloc_skb), 1u);
  // The buffer's memory is not counted as a kmalloc call, so tests that count or fail kmalloc
  // calls are not disturbed by socket buffers.
  EXPECT_EQ(host::calls(host::service::kmalloc), kmalloc_calls);
  EXPECT_GE(host::memory().live_bytes, 1024u);
  EXPECT_EQ(skb->data, skb->head);
  EXPECT_EQ(skb->tail, skb->head);
  EXPECT_EQ(skb->end, skb->head + 1024);
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb_network_header(skb), nullptr);
  EXPECT_EQ(NETLINK_CB(skb).pid, 0u);
  EXPECT_EQ(NETLINK_CB(skb).dst_group, 0u);
  EXPECT_EQ(NETLINK_CB(skb).eff_cap, 0u);

  // 51 records of 20 bytes take 1020 of the 1024 bytes. The 4 bytes appended next fill the buffer
  // exactly, which must still be allowed.
  for (unsigned int i = 0; i < 51; ++i) {
    unsigned char *record = skb_put(skb, 20);
    ASSERT_EQ(record, skb->head + 20 * i);
    std::memset(record, static_cast<int>(i), 20);
  }
  EXPECT_EQ(skb->len, 1020u);
  EXPECT_EQ(skb_put(skb, 4), skb->head + 1020);
  EXPECT_EQ(skb->tail, skb->end);
  // Appending nothing to a full buffer is legal and returns its end.
  EXPECT_EQ(skb_put(skb, 0), skb->end);
  kfree_skb(skb);
  kfree_skb(nullptr);
  EXPECT_EQ(host::memory().live_objects, 0u);
}

TEST_F(kernel_core, appending_past_the_end_stops_the_kernel) {
  // The second append would end at 1040, past the 1024 bytes of the buffer.
  EXPECT_DEATH(
      {
        sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
        skb_put(skb, 1020);
        skb_put(skb, 20);
      },
      "kernel BUG: skb_over_panic");
}

TEST_F(kernel_core, socket_buffer_fails_only_through_its_own_service) {
  host::fail_next(host::service::kmalloc, 10);
  sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
  EXPECT_NE(skb, nullptr);
  kfree_skb(skb);
  host::clear_faults();
  // The size compared is the one passed to __alloc_skb, not the larger amount of memory that the
  // buffer may take.
  host::fail_size(host::service::alloc_skb, 1024);
  EXPECT_EQ(__alloc_skb(1024, GFP_ATOMIC, 0, -1), nullptr);
  // A failed allocation must not leave a part of the buffer behind.
  EXPECT_EQ(host::memory().live_objects, 0u);
}

TEST_F(kernel_core, packet_header_sits_at_the_asked_alignment) {
  std::vector<std::uint8_t> bytes = host::ipv4_packet(0x0a000001, 0x0a000002, 6, 13);
  for (unsigned int misalign = 0; misalign < 4; ++misalign) {
    SCOPED_TRACE("misalign " + std::to_string(misalign));
    host::packet packet(bytes, misalign);
    sk_buff *skb = packet.skb();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(skb_network_header(skb)) % 4, misalign);
    EXPECT_EQ(skb->data, skb_network_header(skb));
    EXPECT_EQ(skb->len, bytes.size());
    EXPECT_EQ(skb->tail, skb->data + bytes.size());
    // The buffer has no spare room behind the packet, so even a one-byte skb_put would run past
    // its end.
    EXPECT_EQ(skb->end, skb->tail);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), skb->data));
  }
  // Only offsets 0 to 3 within a 4-byte word are accepted.
  EXPECT_THROW(host::packet(bytes, 4), std::invalid_argument);
}

TEST_F(kernel_core, ipv4_packet_has_a_valid_minimal_header) {
  std::vector<std::uint8_t> bytes = host::ipv4_packet(0x0a000001, 0xc0a80102, 6, 4);
  // The total length is 20 + 4 = 24. The header words without the checksum add up to 0x150c9,
  // which folds to 0x50ca, and its complement is the 0xaf35 stored here.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x45, 0, 0, 24, 0,   0,   0, 0, 64, 6, 0xaf, 0x35,
                                              10,   0, 0, 1,  192, 168, 1, 2, 0,  0, 0,    0}));
  // Over any header the ones' complement sum of its words, checksum
  // included, is all ones.
  for (auto [src, dst] :
       {std::pair<u32, u32>{0, 0}, {0xffffffff, 0xffffffff}, {0x7f000001, 0xe0000001}}) {
    std::vector<std::uint8_t> header = host::ipv4_packet(src, dst, 17, 1480);
    std::uint32_t sum = 0;
    // The header is read as ten 16-bit words in network byte order, whatever the byte order of the
    // host.
    for (std::size_t i = 0; i < 20; i += 2)
      sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    // Folds the carries back into the low 16 bits, repeating because a fold can itself produce a
    // carry.
    while (sum > 0xffff)
      sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << std::hex << src << " " << dst;
    // The length field covers the header as well: 1480 + 20 = 1500.
    EXPECT_EQ(header[2] << 8 | header[3], 1500);
  }
  // 65536 bytes of payload cannot be expressed in the 16-bit total length, so the call must throw
  // and not wrap the field.
  EXPECT_THROW((void)host::ipv4_packet(1, 2, 17, 65536), std::invalid_argument);
}

} // namespace
