// The daemon's packet path: which packets the filter sees, the chain each
// runs through, what is accepted without the filter and counted, and the
// verdict messages a batch needs.
#include "daemon_bed.hpp"

#include "daemon/queue/ipv4_header.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using veskorind::hook;
using veskorind::verdict;
using bytes = std::vector<std::uint8_t>;

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 SERVER = ten(9);

bytes udp(u32 src, std::size_t payload = 8) {
  return kernel::ipv4_packet(src, SERVER, 17, payload);
}

// The packet is taken by value, so the caller's copy stays as it was and one base packet can serve
// several cases.
bytes with(bytes packet, std::size_t at, std::uint8_t value) {
  packet[at] = value;
  return packet;
}

// The total length sits in bytes 2 and 3 of an IPv4 header, high byte first: 32 is stored as 0x00,
// 0x20.
bytes set_total_length(bytes packet, std::uint16_t length) {
  packet[2] = static_cast<std::uint8_t>(length >> 8);
  packet[3] = static_cast<std::uint8_t>(length);
  return packet;
}

TEST(daemon_packet_test, headers_are_judged_before_the_filter) {
  struct judged {
    const char *what;
    bytes packet;
    std::uint16_t protocol;
    veskorind::packet_kind kind;
  };
  bytes with_options = kernel::ipv4_packet(ten(1), SERVER, 17, 8);
  with_options.insert(with_options.begin() + 20, 4, 0);
  with_options[0] = 0x46;
  with_options = set_total_length(with_options, 32);
  bytes short_header = udp(ten(1));
  short_header.resize(19);
  const judged cases[] = {
      {"plain header", udp(ten(1)), veskorind::protocol_ipv4, veskorind::packet_kind::ipv4},
      {"header with options", with_options, veskorind::protocol_ipv4, veskorind::packet_kind::ipv4},
      {"IPv6 by its protocol", bytes(40, 0x60), 0x86dd, veskorind::packet_kind::not_ipv4},
      {"fewer than 20 bytes", short_header, veskorind::protocol_ipv4,
       veskorind::packet_kind::malformed},
      {"version 6", with(udp(ten(1)), 0, 0x65), veskorind::protocol_ipv4,
       veskorind::packet_kind::malformed},
      {"header length 16", with(udp(ten(1)), 0, 0x44), veskorind::protocol_ipv4,
       veskorind::packet_kind::malformed},
      {"options past the copied bytes", with(udp(ten(1), 0), 0, 0x46), veskorind::protocol_ipv4,
       veskorind::packet_kind::malformed},
      {"total length below the header", set_total_length(udp(ten(1)), 19), veskorind::protocol_ipv4,
       veskorind::packet_kind::malformed},
  };
  for (const judged &c : cases) {
    SCOPED_TRACE(c.what);
    veskorind::queued_packet packet{.protocol = c.protocol, .network = c.packet};
    EXPECT_EQ(veskorind::inspect(packet).kind, c.kind);
  }
}

// INPUT drops 10.0.0.1, FORWARD 10.0.0.2, OUTPUT 10.0.0.3.
constexpr const char *per_chain_rules = "*filter\n"
                                        ":INPUT ACCEPT [0:0]\n"
                                        ":FORWARD ACCEPT [0:0]\n"
                                        ":OUTPUT ACCEPT [0:0]\n"
                                        "-A INPUT -s 10.0.0.1 -j DROP\n"
                                        "-A FORWARD -s 10.0.0.2 -j DROP\n"
                                        "-A OUTPUT -s 10.0.0.3 -j DROP\n"
                                        "COMMIT\n";

TEST(daemon_packet_test, each_packet_runs_through_the_chain_of_its_hook) {
  struct queued {
    hook from;
    u32 src;
    verdict expected;
  };
  // Packets from PREROUTING and POSTROUTING take --chain, here FORWARD.
  const queued cases[] = {
      {hook::input, ten(1), verdict::drop},       {hook::input, ten(2), verdict::accept},
      {hook::forward, ten(2), verdict::drop},     {hook::forward, ten(1), verdict::accept},
      {hook::output, ten(3), verdict::drop},      {hook::output, ten(1), verdict::accept},
      {hook::prerouting, ten(2), verdict::drop},  {hook::prerouting, ten(1), verdict::accept},
      {hook::postrouting, ten(2), verdict::drop}, {hook::postrouting, ten(3), verdict::accept},
  };
  veskorind::daemon_settings settings;
  settings.chain = kernel::forward_chain;
  bed b(per_chain_rules, settings);
  b.start();
  std::vector<packet_input> batch;
  std::vector<verdict> expected;
  for (const queued &c : cases) {
    batch.push_back(packet_input{.bytes = udp(c.src), .from = c.from});
    expected.push_back(c.expected);
  }
  EXPECT_EQ(b.handle(batch), expected);
  const veskorind::queue_stats &stats = b.daemon().stats().at(0);
  EXPECT_EQ(stats.packets, 10u);
  EXPECT_EQ(stats.dropped, 5u);
  EXPECT_EQ(stats.accepted, 5u);
  EXPECT_EQ(b.daemon().stop(), "");
}

TEST(daemon_packet_test, byte_counters_count_the_announced_length_not_the_copied_bytes) {
  bed b(per_chain_rules);
  b.start();
  // 1000 bytes announced, only the queue's copy range handed over.
  EXPECT_EQ(b.handle({packet_input{.bytes = udp(ten(1), 980)}}), std::vector{verdict::drop});
  ASSERT_EQ(b.queue_record.verdicts.size(), 1u);
  kernel::counters counters = kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0);
  EXPECT_EQ(counters.packets, 1u);
  EXPECT_EQ(counters.bytes, 1000u);
  EXPECT_EQ(b.daemon().stop(), "");
}

TEST(daemon_packet_test, not_ipv4_and_malformed_packets_are_accepted_unfiltered_and_counted) {
  bed b("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\nCOMMIT\n");
  b.start();
  std::vector<verdict> verdicts = b.handle({
      packet_input{.bytes = bytes(40, 0x60), .protocol = 0x86dd},
      packet_input{.bytes = with(udp(ten(1)), 0, 0x44)},
      packet_input{.bytes = bytes(12, 0x45)},
      packet_input{.bytes = udp(ten(1))},
  });
  EXPECT_EQ(verdicts,
            (std::vector{verdict::accept, verdict::accept, verdict::accept, verdict::drop}));
  const veskorind::queue_stats &stats = b.daemon().stats().at(0);
  EXPECT_EQ(stats.packets, 4u);
  EXPECT_EQ(stats.accepted, 3u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.not_ipv4, 1u);
  EXPECT_EQ(stats.malformed, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 1u);
  EXPECT_EQ(b.daemon().stop(), "");
}

TEST(daemon_packet_test, a_run_of_one_verdict_on_one_queue_is_one_message) {
  using run = veskorind::verdict_run;
  constexpr verdict A = verdict::accept, D = verdict::drop;
  struct batch_case {
    const char *what;
    std::vector<std::pair<std::uint16_t, verdict>> packets; // queue, verdict
    std::vector<run> messages;
  };
  const batch_case cases[] = {
      {"one verdict", {{0, A}, {0, A}, {0, A}}, {{0, 3, A, 3}}},
      {"verdicts change",
       {{0, A}, {0, D}, {0, D}, {0, A}},
       {{0, 1, A, 1}, {0, 3, D, 2}, {0, 4, A, 1}}},
      {"queues alternate", {{0, A}, {1, A}, {1, A}, {0, A}}, {{0, 2, A, 2}, {1, 2, A, 2}}},
      {"empty batch", {}, {}},
  };
  for (const batch_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<veskorind::queued_packet> packets;
    std::vector<verdict> verdicts;
    std::map<std::uint16_t, std::uint32_t> ids;
    for (auto [queue, decision] : c.packets) {
      packets.push_back(
          veskorind::queued_packet{.queue = queue, .id = ++ids[queue], .network = {}});
      verdicts.push_back(decision);
    }
    EXPECT_EQ(veskorind::verdict_runs(packets, verdicts), c.messages);
  }
}

TEST(daemon_packet_test, the_daemon_answers_a_batch_with_one_message_per_run) {
  bed b(per_chain_rules);
  b.queues = {0, 1};
  b.start();
  (void)b.handle({
      packet_input{.bytes = udp(ten(2))},
      packet_input{.bytes = udp(ten(2))},
      packet_input{.bytes = udp(ten(1))},
      packet_input{.bytes = udp(ten(1))},
      packet_input{.bytes = udp(ten(1)), .queue = 1},
      packet_input{.bytes = udp(ten(2)), .queue = 1},
  });
  using run = veskorind::verdict_run;
  EXPECT_EQ(b.queue_record.messages, (std::vector<run>{{0, 2, verdict::accept, 2},
                                                       {1, 1, verdict::drop, 1},
                                                       {0, 4, verdict::drop, 2},
                                                       {1, 2, verdict::accept, 1}}));
  EXPECT_EQ(b.daemon().stats().at(1).dropped, 1u);
  EXPECT_EQ(b.daemon().stop(), "");
}

} // namespace
