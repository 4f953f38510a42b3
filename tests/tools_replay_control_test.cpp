// Control datagrams of --control: each sent at its time, before the
// packets of its tick.
#include "tests/tools_replay_bed.hpp"

#include <string>
#include <vector>

namespace {

using namespace replay_bed;

TEST(replay_control_test, sends_each_datagram_at_its_time_before_the_packets_of_that_tick) {
  std::string path = ethernet_capture(
      "control", {{500, udp(A1)}, {900, udp(A2)}, {1000, udp(A1)}, {1000, udp(A2)}});
  replay_run run = run_replay_of("-A INPUT -m veskorin --src-id 2 -j DROP\n", {path},
                                 "@1 del 2 10.0.0.1\n"
                                 "add 2 10.0.0.1\n"
                                 "@1 add 2 10.0.0.2\n"
                                 "@2 del 2 10.9.9.9\n");
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  // Time starts at the first packet, so @1 is 1.5 s into the capture.
  EXPECT_EQ(run.heard.control, (std::vector<heard>{{0, {"add 2 10.0.0.1"}},
                                                   {100, {"del 2 10.0.0.1", "add 2 10.0.0.2"}},
                                                   {200, {"del 2 10.9.9.9"}}}));
  EXPECT_EQ(run.heard.log, std::vector<std::string>{"200: veskorin: lookup_exact failed"});
  EXPECT_TRUE(run.heard.notifications.empty());
  const filter_summary &summary = run.heard.summary_;
  EXPECT_EQ(summary.rules[0].counters.packets, 2u); // 10.0.0.1 at 0 s, 10.0.0.2 at 1 s
  EXPECT_EQ(summary.dropped, 2u);
  EXPECT_EQ(summary.accepted, 2u);
  const std::vector<list_snapshot> &lists = run.heard.lists;
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].count, 2u);
  ASSERT_EQ(lists[0].entries.size(), 1u);
  EXPECT_EQ(lists[0].entries[0].low, A2);
  EXPECT_FALSE(lists[0].entries[0].dynamic);
  EXPECT_FALSE(lists[0].entries[0].ticks_left);
}

TEST(replay_control_test, a_datagram_goes_before_the_packets_of_the_tick_it_falls_in) {
  std::string path = temp_path("same_tick.pcap");
  {
    // The inner scope closes the writer, and with it the file, before the replay reads it.
    capture_writer capture(path, DLT_EN10MB);
    capture.add(0, ethernet(ETHERTYPE_IPV4, udp(A2)));
    // `add` takes whole milliseconds, too coarse for this stamp. At 10 ms a tick, 2.009 s and
    // 2.0095 s both round down to tick 200.
    capture.add_micros(2'009'500, ethernet(ETHERTYPE_IPV4, udp(A1))); // tick 200
  }
  replay_run run =
      run_replay_of("-A INPUT -m veskorin --src-id 2 -j DROP\n", {path}, "@2.009 add 2 10.0.0.1\n");
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.control, (std::vector<heard>{{200, {"add 2 10.0.0.1"}}}));
  EXPECT_EQ(run.heard.summary_.dropped, 1u);
}

} // namespace
