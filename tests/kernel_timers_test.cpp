// The tick counter and the timers.
#include "tests/kernel_bed.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What a timer callback saw: which timer, the tick, and the context.
struct timer_run {
  // The callback's data argument, which SetUp makes the timer's index in timers.
  unsigned long timer;
  u32 at;
  bool bottom_half;
  // Whether the timer still counted as pending while its own callback ran.
  bool pending;
};

std::vector<timer_run> runs;
// These have static storage and are shared by the tests, so each test has to set them up anew and
// leave none armed.
timer_list timers[4];
// How many more times record_and_rearm may arm its timer; a timer started with n here runs n + 1
// times in all.
unsigned int rearms_left = 0;
u32 rearm_delay = 0;

void record(unsigned long data) {
  runs.push_back({data, jiffies, kernel::in_bottom_half(), timer_pending(&timers[data])});
}

void record_and_rearm(unsigned long data) {
  record(data);
  if (rearms_left > 0) {
    --rearms_left;
    // Rearming from inside the callback is allowed because the timer is no longer pending by then.
    // The new expiry counts from the tick of this run, not from the previous expiry.
    mod_timer(&timers[data], jiffies + rearm_delay);
  }
}

class kernel_timers : public kernel_test {
protected:
  void SetUp() override {
    kernel_test::SetUp();
    runs.clear();
    for (unsigned long i = 0; i < 4; ++i) {
      init_timer(&timers[i]);
      // Set again for each test, since some tests replace the callback with their own.
      timers[i].function = record;
      timers[i].data = i;
    }
  }
  void TearDown() override {
    // Disarms whatever a test left pending before the base fixture tears down; deleting an idle
    // timer does no harm and returns 0.
    for (timer_list &timer : timers)
      del_timer(&timer);
    kernel_test::TearDown();
  }
  // Reduces the runs to pairs of timer and tick, in the order the callbacks ran.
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
  timers[3].expires = now + 3;
  add_timer(&timers[3]);
  EXPECT_TRUE(timer_pending(&timers[0]));
  EXPECT_EQ(kernel::pending_timers(), 4u);
  EXPECT_EQ(kernel::next_timer(), now + 3);

  kernel::advance(2);
  EXPECT_TRUE(runs.empty());
  kernel::advance(3);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{1, now + 3}, {3, now + 3}, {0, now + 5}, {2, now + 5}}));
  for (const timer_run &r : runs) {
    EXPECT_TRUE(r.bottom_half);
    EXPECT_FALSE(r.pending);
  }
  EXPECT_FALSE(kernel::in_bottom_half());
  EXPECT_EQ(jiffies, now + 5);
  EXPECT_EQ(kernel::pending_timers(), 0u);
  EXPECT_EQ(kernel::next_timer(), std::nullopt);
}

TEST_F(kernel_timers, order_holds_across_the_wrap_of_the_tick_counter) {
  kernel::boot({.start_jiffies = 0xfffffff0u});
  mod_timer(&timers[0], 8);
  mod_timer(&timers[1], 0xffffffffu);
  mod_timer(&timers[2], 0);
  mod_timer(&timers[3], 0xfffffff8u);
  kernel::advance_to(16);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{3, 0xfffffff8u}, {1, 0xffffffffu}, {2, 0}, {0, 8}}));
  EXPECT_EQ(jiffies, 16u);
}

TEST_F(kernel_timers, arming_for_now_or_the_past_runs_at_the_next_tick) {
  u32 now = jiffies;
  mod_timer(&timers[0], now);
  mod_timer(&timers[1], now - 100);
  EXPECT_EQ(kernel::next_timer(), now + 1);
  kernel::advance(1);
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
    kernel::advance(100);
    u32 step = delay == 0 ? 1 : delay;
    using run = std::pair<unsigned long, u32>;
    EXPECT_EQ(
        order(),
        (std::vector<run>{
            {0, now + 1}, {0, now + 1 + step}, {0, now + 1 + 2 * step}, {0, now + 1 + 3 * step}}));
    now = jiffies;
  }
}

TEST_F(kernel_timers, long_runs_skip_quiet_ticks) {
  timers[0].function = record_and_rearm;
  rearms_left = 9999;
  rearm_delay = 1000;
  mod_timer(&timers[0], jiffies + 1000);
  u32 start = jiffies;
  kernel::advance(100u * 1000u * 1000u);
  kernel::advance(0x7fffffffu);
  ASSERT_EQ(runs.size(), 10000u);
  EXPECT_EQ(runs.back().at, start + 10000u * 1000u);
  EXPECT_EQ(jiffies, start + 100u * 1000u * 1000u + 0x7fffffffu);
}

TEST_F(kernel_timers, advance_to_a_past_tick_does_nothing) {
  u32 now = jiffies;
  mod_timer(&timers[0], now + 1);
  kernel::advance_to(now - 1);
  EXPECT_EQ(jiffies, now);
  EXPECT_TRUE(runs.empty());
}

TEST_F(kernel_timers, delete_and_rearm_tell_whether_the_timer_was_pending) {
  u32 now = jiffies;
  EXPECT_EQ(del_timer(&timers[0]), 0);
  EXPECT_EQ(mod_timer(&timers[0], now + 10), 0);
  EXPECT_EQ(mod_timer(&timers[0], now + 20), 1);
  EXPECT_EQ(timers[0].expires, now + 20);
  EXPECT_EQ(mod_timer(&timers[1], now + 30), 0);
  EXPECT_EQ(del_timer(&timers[1]), 1);
  EXPECT_FALSE(timer_pending(&timers[1]));
  EXPECT_EQ(del_timer(&timers[1]), 0);
  EXPECT_EQ(kernel::leftovers(), "1 timer pending\n");
  kernel::advance(40);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{0, now + 20}}));
}

TEST_F(kernel_timers, misused_timers_stop_the_kernel) {
  EXPECT_DEATH(
      {
        __mod_timer(&timers[0], jiffies + 10);
        __mod_timer(&timers[0], jiffies + 20);
      },
      "kernel BUG: __mod_timer of pending timer");
  // The missing callback is caught when the timer is armed and not only when it would expire.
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
  kernel::set_jiffies(now + 20);
  EXPECT_EQ(kernel::next_timer(), now + 21);
  kernel::advance(30);
  using run = std::pair<unsigned long, u32>;
  EXPECT_EQ(order(), (std::vector<run>{{1, now + 21}, {0, now + 50}}));
}

} // namespace

// ---------------------------------------------------------------- processors

namespace {

// Atomic because the test's thread and the timekeeper's thread both use these flags while the
// callback is running.
std::atomic<bool> deleting{false}, deleted{false}, returned_early{false};
std::atomic<u32> seen_at{0};

// Runs on the timekeeper until the deleter on another processor has begun
// to delete it, then gives it every chance to return too early.
void slow_callback(unsigned long) {
  seen_at = jiffies;
  while (!deleting)
    std::this_thread::yield();
  for (int i = 0; i < 1000; ++i)
    std::this_thread::yield();
  // True only if del_timer_sync returned on the other thread while this callback was still
  // running.
  returned_early = deleted.load();
}

TEST_F(kernel_timers, del_timer_sync_waits_for_the_callback_on_the_timekeeper) {
  deleting = deleted = returned_early = false;
  timers[0].function = slow_callback;
  const u32 now = jiffies;
  ASSERT_EQ(__mod_timer(&timers[0], now + 5), 0);
  std::thread keeper([] {
    const kernel::processor cpu;
    kernel::advance(10);
  });
  while (timer_pending(&timers[0]))
    std::this_thread::yield();
  deleting = true;
  EXPECT_EQ(del_timer_sync(&timers[0]), 0); // no longer pending once it runs
  deleted = true;
  keeper.join();
  EXPECT_FALSE(returned_early);
  EXPECT_EQ(seen_at, now + 5);
  EXPECT_EQ(jiffies, now + 10); // the timekeeper's time, read here
  // A pending timer is deleted without waiting.
  ASSERT_EQ(__mod_timer(&timers[1], now + 20), 0);
  EXPECT_EQ(del_timer_sync(&timers[1]), 1);
}

// Waiting here for the running callback would mean waiting for itself, which could never end.
void delete_itself(unsigned long data) {
  (void)del_timer_sync(&timers[data]);
}

TEST_F(kernel_timers, del_timer_sync_from_its_own_callback_stops_the_kernel) {
  EXPECT_DEATH(
      {
        timers[0].function = delete_itself;
        (void)__mod_timer(&timers[0], jiffies + 1);
        kernel::advance(1);
      },
      "kernel BUG: del_timer_sync of timer .* from its own callback");
}

} // namespace
