// The daemon on several queues, each on a worker thread of its own: the
// same traffic split over the queues by source (so each source's packets
// keep their order) leaves the same lists, counters, notifications and
// verdicts as one queue filtered on the daemon's own thread.
#include "daemon_bed.hpp"

#include "daemon/core/queue_workers.hpp"

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"
#include "notify/lock.hpp"
#include "tests/fixture.hpp"
#include "tests/interval_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using bytes = std::vector<std::uint8_t>;

constexpr u32 source_of(u32 n) {
  return 0x0a000000 | n;
}

// A block list filled by control, every UDP sender learned for 2 seconds,
// ping only from recent UDP senders: verdicts that depend on each source's
// own history and on time.
constexpr const char *rules = "*filter\n"
                              ":INPUT ACCEPT [0:0]\n"
                              "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                              "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2\n"
                              "-A INPUT -p icmp -m veskorin ! --src-id 1 -j DROP\n"
                              "COMMIT\n";
constexpr const char *control = "add 2 10.0.0.5\nadd 2 10.0.0.40-10.0.0.47\n";

constexpr u32 sources = 96;

// One phase of traffic, all at one tick: sources interleaved, each sending
// a mix of ping and UDP that depends on the phase.
std::vector<packet_input> phase_traffic(unsigned phase) {
  std::vector<packet_input> traffic;
  for (unsigned round = 0; round < 6; ++round)
    for (u32 n = 1; n <= sources; ++n) {
      bool udp = (n + round + phase) % 3 == 0 && (n % 7 != phase % 7);
      traffic.push_back(packet_input{
          .bytes = kernel::ipv4_packet(source_of(n), source_of(1000), udp ? 17 : 1, 8)});
    }
  return traffic;
}

// Ticks between phases: renewals within the timeout, expiries past it and
// sweeps on the way.
constexpr std::int64_t gaps[] = {0, 50, 150, 120, 260, 30, 400, 90};

struct outcome {
  std::vector<std::tuple<u32, u32, u32, bool, std::optional<std::int64_t>>> lists;
  // (op, address) of every record announced. Which records a full buffer
  // sends at once and which wait for its timer depends on the order in
  // which the queues learned them, so their ticks are not compared.
  std::multiset<std::pair<u32, u32>> notified;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rule_counters;
  veskorind::queue_stats stats;
  std::map<u32, std::vector<veskorind::verdict>> verdicts; // by source, in order
};

outcome observe(bed &b, std::map<u32, std::vector<veskorind::verdict>> verdicts) {
  b.daemon().send_remaining_control();
  b.daemon().drain();
  b.daemon().collect();
  outcome seen;
  for (const list_snapshot &list : snapshot_lists())
    for (const entry_snapshot &entry : list.entries)
      seen.lists.emplace_back(list.id, entry.low, entry.high, entry.dynamic, entry.ticks_left);
  std::sort(seen.lists.begin(), seen.lists.end());
  for (const auto &[tick, op, low] : b.events.notified())
    seen.notified.emplace(op, low);
  for (const rule_summary &rule : b.daemon().summary().rules)
    seen.rule_counters.emplace_back(rule.counters.packets, rule.counters.bytes);
  for (const auto &[number, stats] : b.daemon().stats()) {
    seen.stats.packets += stats.packets;
    seen.stats.accepted += stats.accepted;
    seen.stats.dropped += stats.dropped;
  }
  seen.verdicts = std::move(verdicts);
  return seen;
}

void move_on(bed &b, std::int64_t ticks) {
  b.clock.move_ticks(ticks);
  b.daemon().catch_up();
  b.daemon().collect();
}

// Every phase as one batch on the daemon's own thread.
outcome single_threaded() {
  bed b(rules);
  b.start(control);
  std::map<u32, std::vector<veskorind::verdict>> verdicts;
  for (unsigned phase = 0; phase < std::size(gaps); ++phase) {
    move_on(b, gaps[phase]);
    std::vector<packet_input> traffic = phase_traffic(phase);
    std::vector<veskorind::verdict> got = b.handle(traffic);
    for (std::size_t i = 0; i < traffic.size(); ++i)
      verdicts[(static_cast<u32>(traffic[i].bytes[15]))].push_back(got[i]);
  }
  return observe(b, std::move(verdicts));
}

// Every phase split by source over `queues` queues, each on a worker, in
// batches of `batch` packets; time moves only between phases, while no
// worker runs, as it does between ticks.
outcome on_workers(std::uint16_t queues, std::size_t batch) {
  bed b(rules);
  b.start(control);
  std::vector<std::uint16_t> numbers;
  for (std::uint16_t q = 0; q < queues; ++q)
    numbers.push_back(q);
  std::map<u32, std::vector<veskorind::verdict>> verdicts;
  std::vector<std::unique_ptr<veskorind::queue_workers>> phases;
  for (unsigned phase = 0; phase < std::size(gaps); ++phase) {
    move_on(b, gaps[phase]);
    std::vector<packet_input> traffic = phase_traffic(phase);
    std::vector<std::vector<packet_input>> split(queues);
    for (packet_input &packet : traffic) {
      packet.queue = static_cast<std::uint16_t>(packet.bytes[15] % queues);
      split[packet.queue].push_back(packet);
    }
    std::vector<daemon_bed::queue_record> records(queues);
    auto &workers =
        phases.emplace_back(std::make_unique<veskorind::queue_workers>(b.daemon(), b.logger()));
    workers->bind(
        [&](std::span<const std::uint16_t> one) {
          auto queue = std::make_unique<daemon_bed::fake_queue>(records[one[0]]);
          const std::vector<packet_input> &mine = split[one[0]];
          for (std::size_t at = 0; at < mine.size(); at += batch)
            queue->add_batch(
                {mine.begin() + static_cast<std::ptrdiff_t>(at),
                 mine.begin() + static_cast<std::ptrdiff_t>(std::min(mine.size(), at + batch))});
          return std::unique_ptr<veskorind::packet_queue>(std::move(queue));
        },
        numbers);
    workers->wait_for_end();
    b.daemon().collect();
    for (std::uint16_t q = 0; q < queues; ++q) {
      std::vector<veskorind::verdict> got;
      for (const auto &one : records[q].verdicts)
        got.insert(got.end(), one.begin(), one.end());
      EXPECT_EQ(got.size(), split[q].size());
      got.resize(split[q].size(), veskorind::verdict::accept);
      for (std::size_t i = 0; i < got.size(); ++i)
        verdicts[split[q][i].bytes[15]].push_back(got[i]);
    }
  }
  outcome seen = observe(b, std::move(verdicts));
  return seen;
}

TEST(daemon_threads_test, queues_split_by_source_end_as_one_queue_does) {
  const outcome one = single_threaded();
  ASSERT_TRUE(one.notified.contains({VESKORIN_OP_ADD, source_of(1)}));
  ASSERT_TRUE(one.notified.contains({VESKORIN_OP_DEL, source_of(1)}));
  ASSERT_GT(one.stats.dropped, 0u);
  struct split {
    std::uint16_t queues;
    std::size_t batch;
  };
  for (const split &s : {split{2, 7}, split{4, 1}, split{4, 64}, split{8, 3}}) {
    SCOPED_TRACE(testing::Message() << s.queues << " queues, batches of " << s.batch);
    const outcome threaded = on_workers(s.queues, s.batch);
    EXPECT_EQ(threaded.lists, one.lists);
    EXPECT_EQ(threaded.notified, one.notified);
    EXPECT_EQ(threaded.rule_counters, one.rule_counters);
    EXPECT_EQ(threaded.stats.packets, one.stats.packets);
    EXPECT_EQ(threaded.stats.accepted, one.stats.accepted);
    EXPECT_EQ(threaded.stats.dropped, one.stats.dropped);
    EXPECT_EQ(threaded.verdicts, one.verdicts);
  }
}

// While four workers run packets, the loop's thread does what it does in
// service: ticks (time moves on, sweeps and flushes run), control
// datagrams, list snapshots and summaries. Afterwards every tree keeps its
// invariants, the counts add up and nothing is left after unloading.
TEST(daemon_threads_test, the_loop_thread_works_on_the_module_while_workers_run_packets) {
  bed b(rules);
  b.start(control);
  constexpr std::uint16_t queues = 4;
  constexpr std::size_t batches = 1000;
  std::vector<daemon_bed::queue_record> records(queues);
  veskorind::queue_workers workers(b.daemon(), b.logger());
  const std::vector<std::uint16_t> numbers = {0, 1, 2, 3};
  workers.bind(
      [&](std::span<const std::uint16_t> one) {
        auto queue = std::make_unique<daemon_bed::fake_queue>(records[one[0]]);
        for (std::size_t n = 0; n < batches; ++n) {
          std::vector<packet_input> batch;
          for (u32 i = 0; i < 16; ++i)
            batch.push_back(packet_input{
                .bytes = kernel::ipv4_packet(source_of(one[0] * 1000 + (n * 16 + i) % 500),
                                             source_of(1), i % 4 == 0 ? 1 : 17, 8),
                .queue = one[0]});
          queue->add_batch(batch);
        }
        return std::unique_ptr<veskorind::packet_queue>(std::move(queue));
      },
      numbers);
  // The workers read every queue: the loop holds none and waits on no
  // packets, and the queues' counts are the workers'.
  EXPECT_EQ(b.daemon().queue(), nullptr);
  EXPECT_EQ(&b.daemon().counts(), static_cast<const veskorind::queue_counts *>(&workers));
  std::size_t snapshots = 0;
  for (u32 step = 0; step < 300; ++step) {
    b.clock.move_ticks(7);
    workers.handle();
    const record change{.op = step % 2 == 0 ? VESKORIN_OP_ADD : VESKORIN_OP_DEL,
                        .id = 2,
                        .low = source_of(3000 + step / 2),
                        .high = source_of(3000 + step / 2)};
    std::vector<std::uint8_t> datagram = encode_native(std::span(&change, 1));
    EXPECT_EQ(b.daemon().send_from(b.daemon().module().controller(), datagram,
                                   std::span(&change, 1), true),
              static_cast<int>(datagram.size()));
    snapshots += snapshot_lists().size();
    (void)b.daemon().summary();
  }
  workers.wait_for_end();
  EXPECT_GT(snapshots, 0u);
  std::string broken;
  spin_lock_bh(&veskorin_lock);
  for (u32 id : testbed::list_ids())
    if (std::string found = interval_check(&testbed::find_list(id)->root);
        !found.empty() && broken.empty())
      broken = "list " + std::to_string(id) + ": " + found;
  spin_unlock_bh(&veskorin_lock);
  EXPECT_EQ(broken, "");
  std::uint64_t packets = 0, decided = 0;
  for (const auto &[number, stats] : b.daemon().stats()) {
    packets += stats.packets;
    decided += stats.accepted + stats.dropped;
  }
  EXPECT_EQ(packets, queues * batches * 16);
  EXPECT_EQ(decided, packets);
  EXPECT_EQ(b.daemon().summary().accepted + b.daemon().summary().dropped, packets);
  workers.stop();
  EXPECT_EQ(b.daemon().stop(), "");
}

} // namespace
