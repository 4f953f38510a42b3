// The daemon's time: the stand-in's ticks follow the clock from the start,
// timers run at their own tick when the clock has passed it, with or
// without packets, and how late they ran is measured.
#include "daemon_bed.hpp"

#include "daemon/core/event_loop.hpp"
#include "daemon/core/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace {

using daemon_bed::bed;
using daemon_bed::nanoseconds_per_tick;
using daemon_bed::packet_input;
using bytes = std::vector<std::uint8_t>;

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 ADD = VESKORIN_OP_ADD, DEL = VESKORIN_OP_DEL;

// Every UDP sender is learned for one second. A learned address is
// announced when the notification buffer's timer runs, 100 ticks after it
// was filled; the sweep runs every 1000 ticks from the load.
constexpr const char *learning_rules = "*filter\n"
                                       ":INPUT ACCEPT [0:0]\n"
                                       "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 1\n"
                                       "COMMIT\n";

bytes udp(u32 src) {
  return kernel::ipv4_packet(src, ten(9), 17, 8);
}

TEST(daemon_time_test, on_an_idle_link_the_flush_and_the_sweep_run_when_the_clock_reaches_them) {
  bed b(learning_rules);
  b.start();
  const std::int64_t start = b.clock.now;
  (void)b.handle({packet_input{.bytes = udp(ten(1))}});
  EXPECT_EQ(b.daemon().next_wake(), start + 100 * nanoseconds_per_tick);

  struct step {
    std::int64_t to_tick;
    std::vector<std::tuple<std::uint64_t, u32, u32>> notified; // all so far
    std::int64_t next_wake_tick;
  };
  const step steps[] = {
      {99, {}, 100},
      {100, {{100, ADD, ten(1)}}, 1000},
      {1000, {{100, ADD, ten(1)}}, 1100}, // swept: the removal waits in the buffer
      {1100, {{100, ADD, ten(1)}, {1100, DEL, ten(1)}}, 2000},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.to_tick);
    b.clock.now = start + s.to_tick * nanoseconds_per_tick;
    b.daemon().catch_up();
    EXPECT_EQ(b.events.notified(), s.notified);
    EXPECT_EQ(b.daemon().tick(), static_cast<std::uint64_t>(s.to_tick));
    EXPECT_EQ(b.daemon().next_wake(), start + s.next_wake_tick * nanoseconds_per_tick);
  }
  EXPECT_EQ(b.daemon().lag().max(), 0u);
  EXPECT_EQ(b.daemon().stop(), "");
}

TEST(daemon_time_test, timers_run_late_run_at_their_own_tick_and_their_lag_is_measured) {
  bed b(learning_rules);
  b.start();
  (void)b.handle({packet_input{.bytes = udp(ten(1))}});
  // The clock passes the flush (tick 100) and the sweep (tick 1000) at once.
  b.clock.move_ticks(1037);
  b.daemon().catch_up();
  EXPECT_EQ(b.events.notified(),
            (std::vector<std::tuple<std::uint64_t, u32, u32>>{{100, ADD, ten(1)}}));
  EXPECT_EQ(b.daemon().lag().samples(), 2u);
  EXPECT_EQ(b.daemon().lag().percentile(500), 37u);
  EXPECT_EQ(b.daemon().lag().percentile(990), 937u);
  EXPECT_EQ(b.daemon().lag().max(), 937u);
  // A packet also brings time to now first: the removal's buffer is due at
  // tick 1100 and goes out before the packet is filtered.
  b.clock.move_ticks(100);
  (void)b.handle({packet_input{.bytes = udp(ten(2))}});
  EXPECT_EQ(b.events.notified(), (std::vector<std::tuple<std::uint64_t, u32, u32>>{
                                     {100, ADD, ten(1)}, {1100, DEL, ten(1)}}));
  EXPECT_EQ(b.daemon().stop(), "");
}

TEST(daemon_time_test, the_stand_in_starts_at_the_start_tick_and_follows_the_clock) {
  for (u32 start : {kernel::default_start_jiffies, 0u, 12345u, 0xffffff00u}) {
    SCOPED_TRACE(start);
    veskorind::daemon_settings settings;
    settings.start_jiffies = start;
    bed b(learning_rules, settings);
    b.start();
    EXPECT_EQ(jiffies, start);
    b.clock.now += 250 * nanoseconds_per_tick + nanoseconds_per_tick / 2;
    b.daemon().catch_up();
    EXPECT_EQ(jiffies, start + 250);
    EXPECT_EQ(b.daemon().tick(), 250u);
    EXPECT_EQ(b.daemon().stop(), "");
  }
}

// Raises SIGTERM at the first notification, which stops the loop.
class stop_at_first_notification final : public filter_observer {
public:
  void control_sent(std::uint64_t, std::span<const record>) override {}
  void notification(std::uint64_t tick, std::span<const record>) override {
    if (!at) {
      at = tick;
      std::raise(SIGTERM);
    }
  }
  void kernel_log(std::uint64_t, std::string_view) override {}
  void summary(const filter_summary &) override {}
  std::optional<std::uint64_t> at;
};

TEST(daemon_time_test, the_loop_wakes_for_the_next_timer_when_no_packet_comes) {
  daemon_bed::temp_file rules("learning.txt", learning_rules);
  veskorind::monotonic_clock clock;
  stop_at_first_notification events;
  std::ostringstream log_out;
  veskorind::logger log(log_out);
  veskorind::daemon_settings settings;
  settings.rules_path = rules.path();
  veskorind::filter_daemon daemon(settings, clock, events, log);
  diagnostics errors;
  std::ifstream in(rules.path());
  ASSERT_EQ(daemon.start(parse_rules(rules.path(), in, errors), {}), diagnostics{});

  int ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(ready, 0);
  daemon_bed::queue_record record;
  daemon.bind(
      [&](std::span<const std::uint16_t>) {
        auto queue = std::make_unique<daemon_bed::fake_queue>(record);
        queue->set_fd(ready);
        queue->add_batch({packet_input{.bytes = udp(ten(1))}});
        return queue;
      },
      std::vector<std::uint16_t>{0});
  std::uint64_t one = 1;
  ASSERT_EQ(::write(ready, &one, sizeof one), static_cast<ssize_t>(sizeof one));

  int stopped_by = 0;
  bool watchdog_fired = false;
  {
    veskorind::event_loop loop(daemon, log);
    // Ends a loop that never wakes, after far longer than the second the
    // flush takes.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) {
        watchdog_fired = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
    stopped_by = loop.run();
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    done.notify_one();
    watchdog.join();
  }
  ::close(ready);
  EXPECT_FALSE(watchdog_fired);
  EXPECT_EQ(stopped_by, SIGTERM);
  EXPECT_EQ(record.verdicts.size(), 1u);
  // The flush ran at its own tick, a second after the packet was learned,
  // however late the wake-ups came; how late is the benchmarks' business,
  // not this test's. A loaded machine may filter the packet a tick or more
  // after the start, so the reference is the packet's own tick: the
  // learned entry expires one second (the flush's delay too) after it.
  const filter_summary summary = daemon.summary();
  const std::vector<list_snapshot> lists = copy_lists(summary);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].entries.size(), 1u);
  ASSERT_TRUE(lists[0].entries[0].ticks_left);
  const auto expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(summary.end_tick) +
                                                     *lists[0].entries[0].ticks_left);
  EXPECT_EQ(events.at, std::optional<std::uint64_t>(expires_at));
  EXPECT_EQ(daemon.stop(), "");
}

} // namespace
