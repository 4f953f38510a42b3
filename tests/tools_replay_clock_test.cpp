// The replay's clock: the captures' timestamps become ticks, timers run at
// theirs on the way, and the tick counter wraps as a router's does.
#include "tests/tools_replay_bed.hpp"

#include <string>
#include <vector>

namespace {

using namespace replay_bed;

TEST(replay_clock_test, learns_renews_and_expires_on_the_captures_clock) {
  std::string path =
      ethernet_capture("clock", {{0, udp(A1)}, {1000, udp(A2)}, {3000, udp(A1)}, {3500, udp(A3)}});

  // Without --drain the replay ends with the last packet, at 3.5 s: the
  // entries stand queued with their time left, and the record for
  // 10.0.0.3 still waits for its datagram.
  replay_run stopped = run_replay_of(learn_udp, {path});
  ASSERT_EQ(stopped.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(stopped.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}}, {200, {"add 1 10.0.0.2"}}}));
  const filter_summary &end = stopped.heard.summary_;
  EXPECT_EQ(end.end_tick, 350u);
  EXPECT_TRUE(end.notification_pending);
  ASSERT_EQ(stopped.heard.lists.size(), 1u);
  const list_snapshot &list = stopped.heard.lists[0];
  EXPECT_EQ(list.id, 1u);
  EXPECT_EQ(list.count, 4u); // the rule and three entries
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].low, A1);
  EXPECT_TRUE(list.entries[0].dynamic);
  EXPECT_EQ(list.entries[0].ticks_left, 450); // renewed at 3 s
  EXPECT_EQ(list.entries[1].ticks_left, 250);
  EXPECT_EQ(list.entries[2].ticks_left, 500);

  // With --drain the sweep at 10 s removes them in the order of their last
  // renewal, and one datagram a second later says so.
  replay_run drained = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(drained.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(drained.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}},
                                {200, {"add 1 10.0.0.2"}},
                                {450, {"add 1 10.0.0.3"}},
                                {1100, {"del 1 10.0.0.2", "del 1 10.0.0.1", "del 1 10.0.0.3"}}}));
  EXPECT_EQ(drained.heard.summary_.end_tick, 1100u);
  EXPECT_FALSE(drained.heard.summary_.notification_pending);
  ASSERT_EQ(drained.heard.lists.size(), 1u);
  EXPECT_EQ(drained.heard.lists[0].count, 1u);
  EXPECT_TRUE(drained.heard.lists[0].entries.empty());
}

TEST(replay_clock_test, runs_the_timers_due_before_a_packet_and_crosses_the_wrap) {
  // The tick counter wraps 300 s after the start. At 310 s the sweep runs
  // first and removes 10.0.0.1, which expired at 303 s; the packet then
  // learns it anew, and both records share the next datagram.
  std::string path =
      ethernet_capture("wrap", {{0, udp(A5)}, {298'000, udp(A1)}, {310'000, udp(A1)}});
  replay_run run = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.5"}},
                                {1100, {"del 1 10.0.0.5"}},
                                {29900, {"add 1 10.0.0.1"}},
                                {31100, {"del 1 10.0.0.1", "add 1 10.0.0.1"}},
                                {32100, {"del 1 10.0.0.1"}}}));
}

// Time moves from timer to timer: draining an entry that lives for most of
// a year runs each sweep on the way (one every 10 s) and skips the ticks
// between them.
TEST(replay_clock_test, drains_an_entry_with_a_timeout_of_months) {
  std::string path = ethernet_capture("long_timeout", {{0, udp(A1)}});
  replay_run run =
      run_replay_of("-A INPUT -p udp -j VESKORIN --id 1 --timeout 20000000\n", {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}}, {2'000'001'100, {"del 1 10.0.0.1"}}}));
  EXPECT_TRUE(run.heard.lists[0].entries.empty());
}

} // namespace
