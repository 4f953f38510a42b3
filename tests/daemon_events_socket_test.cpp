// The events socket, stepped one turn at a time: every member gets every
// broadcast in order, one that never reads loses only its own, and one
// that stays behind too long is dropped and counted.
#include "daemon_socket_bed.hpp"

#include "frontend/runtime_sockets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace socket_bed;
using ::testing::HasSubstr;

// Takes every datagram waiting for `member`, keeping their records' lows.
std::size_t drain(const client &member, std::vector<u32> &lows) {
  std::size_t datagrams = 0;
  while (std::optional<std::string> datagram = member.receive()) {
    for (const record &r :
         decode_native(
             std::span(reinterpret_cast<const std::uint8_t *>(datagram->data()), datagram->size()))
             .records)
      lows.push_back(r.low);
    ++datagrams;
  }
  return datagrams;
}

TEST(daemon_events_socket_test,
     every_member_gets_every_datagram_in_order_and_a_stopped_one_loses_its_own) {
  veskorind::socket_settings settings;
  settings.event_queue = 50;
  bed b(learning_rules, settings);
  b.start();
  client first(b.path(events_socket_name), SOCK_SEQPACKET);
  client second(b.path(events_socket_name), SOCK_SEQPACKET);
  client stopped(b.path(events_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(b.run_until([&] { return b.sockets->listeners().size() == 3; }));
  // Each batch learns 51 * 40 new senders: 40 full datagrams, broadcast as
  // the next record finds each full.
  constexpr std::size_t per_batch = 51 * 40;
  constexpr int batches = 5;
  std::vector<u32> first_lows, second_lows;
  u32 next = ten(0x200000);
  for (int batch = 0; batch < batches; ++batch) {
    b.queue->post(udp_from(next, per_batch));
    next += per_batch;
    ASSERT_TRUE(b.run_until([&] {
      drain(first, first_lows);
      drain(second, second_lows);
      return first_lows.size() == (batch + 1) * per_batch - 51 &&
             second_lows.size() == first_lows.size();
    }));
  }
  // The last datagram goes out when its timer fires.
  b.move_ticks(100);
  std::vector<u32> all;
  for (u32 a = ten(0x200000); a < next; ++a)
    all.push_back(a);
  ASSERT_TRUE(b.run_until([&] {
    drain(first, first_lows);
    drain(second, second_lows);
    return first_lows.size() == all.size() && second_lows.size() == all.size();
  }));
  EXPECT_EQ(first_lows, all);
  EXPECT_EQ(second_lows, all);
  std::vector<std::size_t> dropped;
  for (const veskorind::listener_stats &listener : b.sockets->listeners())
    dropped.push_back(listener.dropped);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::size_t>{0, 0, dropped[2]}));
  EXPECT_GT(dropped[2], 0u) << "the member that never reads loses datagrams";
  // What it does get is whole datagrams, the oldest first.
  std::optional<std::string> oldest = stopped.receive();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->size(), 51 * record_size);
  std::vector<u32> lows;
  (void)drain(stopped, lows);
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_events_socket_test, a_member_that_stays_behind_is_dropped_and_counted) {
  veskorind::socket_settings settings;
  settings.event_queue = 4;
  settings.listener_timeout = 3 * veskorind::second_in_nanoseconds;
  bed b(learning_rules, settings);
  b.start();
  client deaf(b.path(events_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(b.run_until([&] { return b.sockets->listeners().size() == 1; }));
  // Far more than the member's queue and its connection's buffer hold.
  b.queue->post(udp_from(ten(0x500000), 51 * 200));
  ASSERT_TRUE(b.run_until([&] { return b.queue_record.verdicts.size() == 1; }));
  b.move_ticks(2 * HZ);
  ASSERT_EQ(b.sockets->listeners().size(), 1u) << "behind for 2 s only";
  const std::size_t lost = b.sockets->listeners().front().dropped;
  EXPECT_GT(lost, 0u);
  b.move_ticks(HZ);
  EXPECT_TRUE(b.sockets->listeners().empty());
  EXPECT_EQ(b.counters().gone_listener_drops, lost) << "what it lost stays counted";
  std::vector<u32> lows;
  std::size_t got = drain(deaf, lows);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 200u) << "it lost what did not fit";
  EXPECT_TRUE(deaf.ended());
  EXPECT_EQ(b.counters().listeners_timed_out, 1u);
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it read nothing for 3 s"));
  EXPECT_EQ(b.stop(), "");
}

} // namespace
