// The module on several processors at once: packets through the match and
// the target on shared lists on some, while others send control datagrams,
// replace rules and read the lists, and the host keeps time, so that the
// sweep and the notification timer run among them. Afterwards every tree
// keeps its invariants, the counters add up, the notifications tell exactly
// what the learned list holds, and unloading leaves nothing behind.
#include "tests/fixture.hpp"
#include "tests/interval_check.hpp"

#include "lists/expiry.hpp"
#include "module/load.hpp"
#include "notify/notify.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testbed::record;

constexpr u32 blocked = 1; // static ranges from the control input
constexpr u32 learned = 2; // sources the target puts in, for 3 seconds
constexpr unsigned int workers = 3;
// Packets each worker sends: enough for every path to meet the others many
// times, few enough for a second under ThreadSanitizer.
constexpr unsigned int packets_per_worker = 6000;

// Sources of worker w: 10.1.w.0 to 10.1.w.63, and every eighth packet from
// 10.2.0.0/24, which the control input blocks from the start.
u32 source(unsigned int w, unsigned int i) {
  if (i % 8 == 7)
    return testbed::addr(10, 2, 0, i % 256);
  return testbed::addr(10, 1, w, i % 64);
}

// Every tree's first broken invariant, "" when all hold; under the lock.
std::string check_every_tree() {
  std::string broken;
  spin_lock_bh(&veskorin_lock);
  for (u32 id : testbed::list_ids()) {
    std::string found = interval_check(&testbed::find_list(id)->root);
    if (!found.empty() && broken.empty())
      broken = "list " + std::to_string(id) + ": " + found;
  }
  spin_unlock_bh(&veskorin_lock);
  return broken;
}

class module_smp : public testbed::module_test {
protected:
  // A processor of its own for `work`, joined by finish().
  template <typename Work> void start(Work work) {
    threads_.emplace_back([work] {
      const kernel::processor cpu;
      work();
    });
  }
  void finish() {
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
};

TEST_F(module_smp, packets_control_rule_changes_and_timers_on_several_processors) {
  // INPUT: a rule that counts every packet, the block list, the learning
  // rule, and a second one into the same list that is replaced all along.
  kernel::rule_spec count_all;
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, count_all), 0);
  ASSERT_EQ(add_match_rule(blocked, 0, 0, "DROP"), 0);
  ASSERT_EQ(add_target_rule(learned, 0, 3), 0);
  ASSERT_EQ(add_target_rule(learned, 0, 3), 0);
  control(
      {{VESKORIN_OP_ADD, blocked, testbed::addr(10, 2, 0, 0), testbed::addr(10, 2, 0, 255), 0}});
  auto listener = this->listener();
  listener->set_queue_limit(1u << 20);

  std::atomic<unsigned int> running{workers};
  std::atomic<std::uint64_t> drops{0}, accepts{0};
  std::atomic<bool> sound{true};
  for (unsigned int w = 0; w < workers; ++w)
    start([w, &running, &drops, &accepts] {
      std::vector<std::unique_ptr<kernel::packet>> packets;
      for (unsigned int i = 0; i < 512; ++i)
        packets.push_back(
            std::make_unique<kernel::packet>(kernel::ipv4_packet(source(w, i), testbed::ten(1))));
      const kernel::chain_handle input =
          kernel::find_chain(kernel::filter_table, kernel::input_chain);
      std::uint64_t dropped = 0;
      for (unsigned int i = 0; i < packets_per_worker; ++i)
        dropped += kernel::filter_packet(input, packets[i % 512]->skb()) == NF_DROP;
      drops += dropped;
      accepts += packets_per_worker - dropped;
      --running;
    });
  // Static ranges come and go in the block list, away from the blocked /24.
  start([&running] {
    kernel::user_socket sender(VESKORIN_NETLINK, 1u << CAP_NET_ADMIN);
    for (u32 n = 0; running != 0; n = (n + 1) % 64) {
      const u32 low = testbed::addr(10, 3, n, 0);
      const u32 op = n % 2 == 0 ? VESKORIN_OP_ADD : VESKORIN_OP_DEL;
      (void)sender.send(testbed::datagram_of({{op, blocked, low, low + 255, 0}}));
      // The lock is not fair: a loop that takes it again at once could keep
      // the packets waiting for as long as it runs.
      std::this_thread::yield();
    }
  });
  // The second learning rule is replaced while packets run through it.
  start([this, &running] {
    while (running != 0) {
      EXPECT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 3), 0);
      EXPECT_EQ(add_target_rule(learned, 0, 3), 0);
      std::this_thread::yield();
    }
  });
  // The lists are read as a status snapshot reads them.
  start([&running, &sound] {
    while (running != 0) {
      if (!check_every_tree().empty())
        sound = false;
      std::this_thread::yield();
    }
  });
  // This processor keeps time: sweeps every 1000 ticks, buffers after 100.
  while (running != 0)
    kernel::advance(7);
  finish();
  // Every learned entry expires within 300 ticks, the next sweep after that
  // within 1000 more, and the buffer of its DEL records goes out 100 ticks
  // after the sweep.
  kernel::advance(300 + 1000 + 100);

  EXPECT_TRUE(sound);
  EXPECT_EQ(check_every_tree(), "");
  const std::uint64_t total = std::uint64_t{workers} * packets_per_worker;
  EXPECT_EQ(drops + accepts, total);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, total);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, drops);
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, accepts);

  // Each learned address was announced ADD, DEL, ADD, ... in turn, and the
  // last record of each tells whether the list holds it now.
  std::map<u32, u32> last;
  std::size_t records = 0;
  for (const auto &datagram : received(*listener)) {
    for (const record &r : datagram) {
      ASSERT_EQ(r.id, learned);
      auto [at, fresh] = last.emplace(r.low, r.op);
      if (!fresh) {
        EXPECT_NE(at->second, r.op) << std::hex << r.low;
        at->second = r.op;
      } else {
        EXPECT_EQ(r.op, VESKORIN_OP_ADD) << std::hex << r.low;
      }
      ++records;
    }
  }
  EXPECT_EQ(listener->drops(), 0u);
  EXPECT_GT(records, 0u);
  std::map<u32, u32> held;
  for (const testbed::entry_view &e : testbed::entries(learned))
    held.emplace(e.low, VESKORIN_OP_ADD);
  for (const auto &[low, op] : last)
    EXPECT_EQ(held.count(low) == 1, op == VESKORIN_OP_ADD) << std::hex << low;
}

// The sweep is due and waits for the lock on the timekeeper while the host
// unloads on another processor: whichever takes the lock first, unloading
// waits for the sweep to return and stops the timers it re-armed, and
// nothing is left behind.
TEST_F(module_smp, unloading_waits_for_a_sweep_running_on_another_processor) {
  ASSERT_EQ(add_target_rule(learned, 0, 1), 0);
  for (u32 n = 1; n <= 60; ++n)
    (void)send_packet(testbed::ten(n), testbed::ten(0));
  kernel::advance(200); // the ADD records go out
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);

  std::atomic<bool> held{false}, unloading{false};
  std::thread holder([&] {
    const kernel::processor cpu;
    spin_lock_bh(&veskorin_lock);
    held = true;
    while (!unloading)
      std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) // a chance for unloading to wait for the lock
      std::this_thread::yield();
    spin_unlock_bh(&veskorin_lock);
  });
  while (!held)
    std::this_thread::yield();
  std::thread keeper([] {
    const kernel::processor cpu;
    kernel::advance(1000); // the sweep is due
  });
  while (timer_pending(&cleanup_timer)) // taken out of the queue to run
    std::this_thread::yield();
  unloading = true;
  EXPECT_EQ(kernel::unload(&__this_module), 0);
  loaded_ = false;
  keeper.join();
  holder.join();
  EXPECT_EQ(kernel::pending_timers(), 0u);
  EXPECT_FALSE(timer_pending(&cleanup_timer));
  EXPECT_FALSE(timer_pending(&flush_timer));
}

} // namespace
