// The expiry sweep: every 1000 ticks it removes the queued entries whose
// expiry has passed, judged by the sign of the 32-bit difference, and
// announces each with a DEL record. Also the whole road of one address, from
// the packet that teaches it to the DEL record that reports it gone.
#include "tests/fixture.hpp"

#include "lists/expiry.hpp"
#include "notify/notify.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

using testbed::entries;
using testbed::entry_view;
using testbed::find_list;
using testbed::queue;
using testbed::record;
using testbed::ten;

constexpr u32 ADD = VESKORIN_OP_ADD;
constexpr u32 DEL = VESKORIN_OP_DEL;

using datagrams = std::vector<std::vector<record>>;
using queued = std::vector<std::pair<u32, u32>>;

class expiry_test : public testbed::module_test {
protected:
  // Loads a fresh module into a kernel whose time starts at `start`; the
  // first sweep then runs at start + 1000.
  void restart_at(u32 start) {
    ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
    ASSERT_EQ(kernel::unload(&__this_module), 0);
    kernel::boot({.start_jiffies = start});
    ASSERT_EQ(kernel::load(&__this_module), 0);
  }

  static u32 refcnt(u32 id) { return find_list(id)->refcnt; }

  static std::vector<record> dels(u32 id, const std::vector<u32> &addrs) {
    std::vector<record> out;
    for (u32 a : addrs)
      out.push_back({DEL, id, a, a, 0});
    return out;
  }
};

TEST_F(expiry_test, an_empty_queue_only_rearms_the_sweep) {
  auto sock = listener();
  const u32 loaded = jiffies;
  ASSERT_TRUE(timer_pending(&cleanup_timer));
  EXPECT_EQ(cleanup_timer.expires, loaded + 1000);
  kernel::advance(1000);
  EXPECT_TRUE(timer_pending(&cleanup_timer));
  EXPECT_EQ(cleanup_timer.expires, loaded + 2000);
  EXPECT_EQ(skb, nullptr);
  kernel::advance(100);
  EXPECT_TRUE(received(*sock).empty());
}

// The next run is due 1000 ticks after the tick on which a run ends, not
// 1000 after the expiry that started it.
TEST_F(expiry_test, a_run_rearms_from_the_tick_it_ends_on) {
  const u32 loaded = jiffies;
  kernel::advance(437);
  {
    kernel::bottom_half bh;
    cleanup_timer_expired(0);
  }
  EXPECT_EQ(cleanup_timer.expires, loaded + 1437);
  kernel::advance(999);
  EXPECT_EQ(cleanup_timer.expires, loaded + 1437);
  kernel::advance(1);
  EXPECT_EQ(cleanup_timer.expires, loaded + 2437);
}

TEST_F(expiry_test, an_entry_expiring_on_the_runs_tick_survives_it) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 10), 0); // 1000 ticks: the first run's tick
  const u32 t0 = jiffies;
  send_packet(ten(1), ten(200));
  kernel::advance(1000);
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 1000, true}}));
  kernel::advance(1000);
  EXPECT_TRUE(entries(7).empty());
  EXPECT_TRUE(queue().empty());
  kernel::advance(100);
  EXPECT_EQ(received(*sock), (datagrams{{{ADD, 7, ten(1), ten(1), (t0 + 1000) / 100}},
                                        {{DEL, 7, ten(1), ten(1), 0}}}));
}

// Each case starts the kernel's time so that the first run falls on the
// tick given, and hits the entry so that it expires as given.
TEST_F(expiry_test, expiry_is_judged_across_the_wrap_of_the_tick_counter) {
  const struct {
    const char *what;
    u32 run;     // tick of the first run
    u32 hit;     // ticks after loading
    u32 seconds; // the rule's timeout
    u32 expires;
    bool expired; // at the first run
  } cases[] = {
      {"expired after the wrap", 16, 68, 9, 0u - 16, true},
      {"not yet expired before the wrap", 0u - 16, 32, 10, 16, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart_at(c.run - 1000);
    ASSERT_EQ(add_target_rule(7, 0, c.seconds), 0);
    kernel::advance(c.hit);
    send_packet(ten(1), ten(200));
    ASSERT_EQ(entries(7).at(0).expires, c.expires);
    kernel::advance_to(c.run);
    EXPECT_EQ(entries(7).empty(), c.expired);
    kernel::advance(1000);
    EXPECT_TRUE(entries(7).empty()) << "the next run removes it in any case";
  }
}

// The queue is in the order of the last renewal, not of expiry: an entry
// that is not yet expired stands ahead of one that is.
TEST_F(expiry_test, the_walk_goes_past_an_entry_that_has_not_expired) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 600, kernel::input_chain), 0);
  ASSERT_EQ(add_target_rule(7, 0, 5, kernel::forward_chain), 0);
  send_packet(ten(1), ten(200), 0, kernel::input_chain);
  send_packet(ten(2), ten(200), 0, kernel::forward_chain);
  ASSERT_EQ(queue(), (queued{{7, ten(1)}, {7, ten(2)}}));
  kernel::advance(1000);
  EXPECT_EQ(queue(), (queued{{7, ten(1)}}));
  ASSERT_EQ(entries(7).size(), 1u);
  EXPECT_EQ(entries(7)[0].low, ten(1));
  kernel::advance(100);
  auto got = received(*sock);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], dels(7, {ten(2)}));
}

// One DEL per entry in queue order (not tree order), each dropping one
// reference; a static range of the same list is never touched.
TEST_F(expiry_test, several_expired_entries_of_one_list_each_give_a_record) {
  auto sock = listener();
  control({{ADD, 7, ten(100), ten(110), 0}});
  ASSERT_EQ(add_target_rule(7, 0, 5), 0);
  for (u32 n : {3, 1, 2})
    send_packet(ten(n), ten(200));
  EXPECT_EQ(refcnt(7), 5u);
  kernel::advance(1000);
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(100), ten(110), 0, 0, false}}));
  EXPECT_EQ(refcnt(7), 2u);
  kernel::advance(100);
  auto got = received(*sock);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], dels(7, {ten(3), ten(1), ten(2)}));
}

TEST_F(expiry_test, more_expiries_than_a_buffer_holds_give_several_datagrams) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 5), 0);
  std::vector<u32> addrs;
  for (u32 n = 0; n < 60; n++) {
    addrs.push_back(ten(n));
    send_packet(ten(n), ten(200));
  }
  kernel::advance(100);
  ASSERT_EQ(received(*sock).size(), 2u); // the ADD records, 51 and 9
  kernel::advance(900);
  const std::vector<u32> first(addrs.begin(), addrs.begin() + 51);
  EXPECT_EQ(received(*sock), datagrams{dels(7, first)}) << "sent as the 52nd arrives";
  kernel::advance(100);
  const std::vector<u32> rest(addrs.begin() + 51, addrs.end());
  EXPECT_EQ(received(*sock), datagrams{dels(7, rest)});
  EXPECT_EQ(refcnt(7), 1u);
}

TEST_F(expiry_test, an_entry_is_removed_even_when_its_record_is_lost) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 5), 0);
  send_packet(ten(1), ten(200));
  kernel::advance(100);
  ASSERT_EQ(received(*sock).size(), 1u);
  kernel::fail_next(kernel::service::alloc_skb, 1);
  kernel::advance(900);
  EXPECT_TRUE(entries(7).empty());
  EXPECT_EQ(refcnt(7), 1u);
  EXPECT_EQ(skb, nullptr);
  kernel::advance(100);
  EXPECT_TRUE(received(*sock).empty());
}

// A list whose last entry expires while no rule refers to it stays
// registered at count zero, and taking its id again gives that same list.
TEST_F(expiry_test, a_list_left_at_count_zero_stays_registered) {
  ASSERT_EQ(add_target_rule(5, 0, 5), 0);
  send_packet(ten(1), ten(200));
  veskorin *const list = find_list(5);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  ASSERT_EQ(list->refcnt, 1u);
  kernel::advance(1000);
  EXPECT_EQ(find_list(5), list);
  EXPECT_EQ(list->refcnt, 0u);
  EXPECT_EQ(list->root, nullptr);

  spin_lock_bh(&veskorin_lock);
  veskorin *again = veskorin_get(5);
  EXPECT_EQ(again, list);
  EXPECT_EQ(again->id, 5u);
  EXPECT_EQ(again->refcnt, 1u);
  veskorin_put(again);
  spin_unlock_bh(&veskorin_lock);
  EXPECT_EQ(find_list(5), nullptr);
}

// One address from its first packet to its DEL record: a rule with
// direction source and timeout 60 seconds, runs every 1000 ticks from
// loading (tick L).
TEST_F(expiry_test, road_of_one_event) {
  auto sock = listener();
  const u32 L = jiffies;
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  kernel::advance(5);
  send_packet(ten(1), ten(2));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, L + 6005, true}}));
  kernel::advance(99);
  EXPECT_TRUE(received(*sock).empty());
  kernel::advance(1); // L + 105
  EXPECT_EQ(received(*sock), (datagrams{{{ADD, 7, ten(1), ten(1), (L + 6005) / 100}}}));

  // Renewals move the expiry to L + 9000 and send nothing.
  for (u32 at : {500u, 3000u}) {
    kernel::advance_to(L + at);
    send_packet(ten(1), ten(2));
  }
  EXPECT_EQ(entries(7)[0].expires, L + 9000);
  EXPECT_EQ(refcnt(7), 2u);

  kernel::advance_to(L + 9000); // the run on the expiry tick keeps it
  EXPECT_EQ(entries(7).size(), 1u);
  kernel::advance_to(L + 10000); // the next run removes it
  EXPECT_TRUE(entries(7).empty());
  EXPECT_EQ(refcnt(7), 1u);
  kernel::advance(99);
  EXPECT_TRUE(received(*sock).empty());
  kernel::advance(1); // L + 10100
  EXPECT_EQ(received(*sock), (datagrams{{{DEL, 7, ten(1), ten(1), 0}}}));
}

} // namespace
