// The target: learning a packet's address as a dynamic entry, announcing it,
// renewing its expiry on every hit, the conversion of the rule's timeout at
// installation, and the verdict, which is always XT_CONTINUE.
#include "tests/fixture.hpp"

#include "module/load.hpp"
#include "notify/notify.hpp"

#include <cstddef>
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

constexpr u32 ALL = 0xffffffff; // 255.255.255.255
constexpr u32 ADD = VESKORIN_OP_ADD;
constexpr u32 DEL = VESKORIN_OP_DEL;

using datagrams = std::vector<std::vector<record>>;
using queued = std::vector<std::pair<u32, u32>>;

class target_test : public testbed::module_test {
protected:
  static u32 refcnt(u32 id) {
    const veskorin *list = find_list(id);
    return list ? list->refcnt : 0;
  }

  static const veskorin_target_info &info(std::size_t rule,
                                          const std::string &chain = kernel::input_chain) {
    return *static_cast<const veskorin_target_info *>(
        kernel::target_data(kernel::filter_table, chain, rule));
  }

  // Calls the target of INPUT's rule `rule` for a packet, as the filter
  // does, and returns its verdict.
  static unsigned int hit(std::size_t rule, u32 src, u32 dst = ten(200)) {
    const std::vector<std::uint8_t> bytes = kernel::ipv4_packet(src, dst);
    kernel::packet pkt(bytes);
    kernel::bottom_half bh;
    return veskorin_target(pkt.skb(), nullptr, nullptr, 0, &veskorin_target_reg, &info(rule));
  }

  static bool check(veskorin_target_info *data) {
    return veskorin_target_check(kernel::filter_table, nullptr, &veskorin_target_reg, data, 0);
  }
};

TEST_F(target_test, first_hits_learn_and_announce_later_hits_renew_silently) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  const u32 t0 = jiffies;
  send_packet(ten(9), ten(200));
  send_packet(ten(1), ten(200));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 6000, true},
                                                 {ten(9), ten(9), 1, t0 + 6000, true}}));
  EXPECT_EQ(refcnt(7), 3u);
  EXPECT_EQ(queue(), (queued{{7, ten(9)}, {7, ten(1)}}));

  kernel::advance(10);
  send_packet(ten(9), ten(200));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 6000, true},
                                                 {ten(9), ten(9), 1, t0 + 6010, true}}));
  EXPECT_EQ(refcnt(7), 3u);
  EXPECT_EQ(queue(), (queued{{7, ten(1)}, {7, ten(9)}}));

  kernel::advance(90);
  const u32 expiry = (t0 + 6000) / 100;
  EXPECT_EQ(received(*sock),
            (datagrams{{{ADD, 7, ten(9), ten(9), expiry}, {ADD, 7, ten(1), ten(1), expiry}}}));
}

// The ADD record's expiry word is the expiry that the same hit gives the
// entry, in seconds; 0 for a rule whose entries never expire. Time starts
// 300 seconds before the tick counter wraps, so 600 seconds wrap.
TEST_F(target_test, add_record_carries_the_new_expiry_in_seconds) {
  const struct {
    u32 id, timeout, expires_after;
  } cases[] = {{1, 60, 6000}, {2, 600, 60000}, {3, 0, 0}};
  auto sock = listener();
  const u32 t0 = jiffies;
  std::vector<record> want;
  for (const auto &c : cases) {
    ASSERT_EQ(add_target_rule(c.id, 0, c.timeout), 0);
    want.push_back({ADD, c.id, ten(1), ten(1), c.timeout ? (t0 + c.expires_after) / 100 : 0});
  }
  send_packet(ten(1), ten(200));
  kernel::advance(100);
  EXPECT_EQ(received(*sock), datagrams{want});
  EXPECT_EQ(want[1].expiry, 300u);
}

TEST_F(target_test, an_address_inside_a_static_range_changes_nothing) {
  auto sock = listener();
  control({{ADD, 7, ten(0), ten(15), 0}});
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  send_packet(ten(5), ten(200));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(0), ten(15), 0, 0, false}}));
  EXPECT_EQ(refcnt(7), 2u);
  EXPECT_EQ(skb, nullptr);
  kernel::advance(100);
  EXPECT_TRUE(received(*sock).empty());
}

// Only the entry that the containment search returns is renewed. Adding
// [0,0] rotates the static range above the dynamic entry (right, the tree
// before; left, after), and the search, which goes root first, then
// returns the static range:
//
//    after:   [0,15]s        before:   [5,5]d
//             /     \                  /
//         [0,0]s   [5,5]d          [0,15]s
TEST_F(target_test, a_dynamic_entry_under_a_static_range_is_renewed_only_when_found_first) {
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  const u32 t0 = jiffies;
  send_packet(ten(5), ten(200));
  control({{ADD, 7, ten(0), ten(15), 0}});
  kernel::advance(10);
  send_packet(ten(5), ten(200));
  EXPECT_EQ(entries(7)[1], (entry_view{ten(5), ten(5), 1, t0 + 6010, true}));

  control({{ADD, 7, ten(0), ten(0), 0}});
  ASSERT_EQ(find_list(7)->root->low, ten(0));
  ASSERT_EQ(find_list(7)->root->high, ten(15));
  kernel::advance(10);
  send_packet(ten(5), ten(200));
  EXPECT_EQ(entries(7)[2], (entry_view{ten(5), ten(5), 1, t0 + 6010, true}));
}

TEST_F(target_test, timeout_zero_entries_are_announced_and_counted_but_never_queued) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 0), 0);
  send_packet(ten(1), ten(200));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, 0, false}}));
  EXPECT_EQ(refcnt(7), 2u);
  EXPECT_TRUE(queue().empty());
  kernel::advance(2000); // two sweeps
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, 0, false}}));
  EXPECT_EQ(received(*sock), (datagrams{{{ADD, 7, ten(1), ten(1), 0}}}));
}

TEST_F(target_test, a_timeout_zero_hit_takes_a_queued_entry_out_until_a_timed_hit) {
  ASSERT_EQ(add_target_rule(7, 0, 0, kernel::input_chain), 0);
  ASSERT_EQ(add_target_rule(7, 0, 60, kernel::forward_chain), 0);
  const u32 t0 = jiffies;
  send_packet(ten(1), ten(200), 0, kernel::forward_chain);
  EXPECT_EQ(queue(), (queued{{7, ten(1)}}));
  kernel::advance(10);
  send_packet(ten(1), ten(200), 0, kernel::input_chain);
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(entries(7)[0].queued);
  kernel::advance(10);
  send_packet(ten(1), ten(200), 0, kernel::forward_chain);
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 6020, true}}));
}

// Each hit sets the expiry from the timeout of the rule that was hit,
// whichever rule made the entry.
TEST_F(target_test, each_hit_applies_the_timeout_of_its_own_rule) {
  ASSERT_EQ(add_target_rule(7, 0, 10, kernel::input_chain), 0);
  ASSERT_EQ(add_target_rule(7, 0, 600, kernel::forward_chain), 0);
  const u32 t0 = jiffies;
  const struct {
    u32 at;
    const char *chain;
    u32 expires;
  } hits[] = {{0, kernel::input_chain, t0 + 1000},
              {5, kernel::forward_chain, t0 + 5 + 60000},
              {7, kernel::input_chain, t0 + 7 + 1000}};
  for (const auto &h : hits) {
    SCOPED_TRACE(h.at);
    kernel::advance_to(t0 + h.at);
    send_packet(ten(1), ten(200), 0, h.chain);
    EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, h.expires, true}}));
  }
  EXPECT_EQ(refcnt(7), 3u);
}

TEST_F(target_test, dir_zero_takes_the_source_any_other_the_destination) {
  const struct { u32 id, dir, learned; } cases[] = {{1, 0, ten(1)}, {2, 1, ten(2)}, {3, 7, ten(2)}};
  for (const auto &c : cases)
    ASSERT_EQ(add_target_rule(c.id, c.dir, 60), 0);
  send_packet(ten(1), ten(2));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(entries(c.id).size(), 1u);
    EXPECT_EQ(entries(c.id)[0].low, c.learned);
  }
}

TEST_F(target_test, id_zero_is_an_ordinary_list) {
  ASSERT_EQ(add_target_rule(0, 0, 60), 0);
  EXPECT_EQ(refcnt(0), 1u);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  EXPECT_EQ(find_list(0), nullptr);

  ASSERT_EQ(add_target_rule(0, 0, 60), 0);
  send_packet(ten(1), ten(200));
  EXPECT_EQ(refcnt(0), 2u);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  EXPECT_EQ(refcnt(0), 1u);
  EXPECT_EQ(entries(0).size(), 1u);
}

TEST_F(target_test, no_memory_for_the_entry_logs_one_line_and_changes_nothing) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  kernel::clear_log();
  kernel::fail_next(kernel::service::kmalloc, 1);
  EXPECT_EQ(hit(0, ten(1)), XT_CONTINUE);
  EXPECT_EQ(kernel::log(), std::vector<std::string>{"veskorin: no mem for new entry\n"});
  EXPECT_TRUE(entries(7).empty());
  EXPECT_EQ(refcnt(7), 1u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(skb, nullptr);

  kernel::advance(10);
  EXPECT_EQ(hit(0, ten(1)), XT_CONTINUE);
  EXPECT_EQ(entries(7).size(), 1u);
  EXPECT_EQ(refcnt(7), 2u);
  kernel::advance(100);
  EXPECT_EQ(received(*sock).size(), 1u);
}

TEST_F(target_test, no_notification_buffer_loses_the_record_but_not_the_entry) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  kernel::fail_next(kernel::service::alloc_skb, 1);
  send_packet(ten(1), ten(200));
  EXPECT_EQ(entries(7).size(), 1u);
  EXPECT_EQ(refcnt(7), 2u);
  EXPECT_EQ(queue(), (queued{{7, ten(1)}}));
  kernel::advance(100);
  EXPECT_TRUE(received(*sock).empty());
}

// Seconds become ticks; anything beyond 21,474,836 seconds is held there,
// the longest timeout that the sweep's signed tick comparison represents.
TEST_F(target_test, installation_turns_the_timeout_into_ticks_saturating) {
  const struct {
    u32 seconds, ticks;
  } cases[] = {{0, 0},
               {1, 100},
               {60, 6000},
               {21474836, 2147483600},
               {21474837, 2147483600},
               {42949672, 2147483600},
               {42949673, 2147483600},
               {ALL, 2147483600}};
  std::size_t rule = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    ASSERT_EQ(add_target_rule(1, 0, c.seconds), 0);
    EXPECT_EQ(info(rule++).timeout, c.ticks);
  }
}

TEST_F(target_test, a_saturated_timeout_keeps_its_entry_through_the_sweeps) {
  ASSERT_EQ(add_target_rule(7, 0, 42949673), 0);
  const u32 t0 = jiffies;
  send_packet(ten(1), ten(200));
  kernel::advance(3000);
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 2147483600u, true}}));
}

// Rule data handed to the check again, as read back from the kernel, already
// holds ticks and is multiplied once more, saturating likewise.
TEST_F(target_test, rule_data_checked_again_is_multiplied_again) {
  const struct {
    u32 seconds, first, second;
  } cases[] = {{0, 0, 0}, {60, 6000, 600000}, {21474836, 2147483600, 2147483600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    veskorin_target_info first{5, 0, c.seconds, 0};
    ASSERT_TRUE(check(&first));
    EXPECT_EQ(first.timeout, c.first);
    veskorin_target_info again = first;
    ASSERT_TRUE(check(&again));
    EXPECT_EQ(again.timeout, c.second);
    EXPECT_EQ(refcnt(5), 2u);
    veskorin_target_destroy(&veskorin_target_reg, &again);
    veskorin_target_destroy(&veskorin_target_reg, &first);
    EXPECT_EQ(find_list(5), nullptr);
  }
}

TEST_F(target_test, no_memory_for_the_list_refuses_the_rule) {
  kernel::clear_log();
  kernel::fail_next(kernel::service::kmalloc, 1);
  EXPECT_EQ(add_target_rule(9, 0, 60), -EINVAL);
  EXPECT_EQ(kernel::log(),
            std::vector<std::string>{"veskorin: target cannot get veskorin with id 9\n"});
  EXPECT_EQ(find_list(9), nullptr);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 0u);
}

// Where a pointer does not fit the rule's 32-bit slot, the slot needs a
// handle, and no memory for one refuses the rule like no memory for the list.
TEST_F(target_test, no_memory_for_a_handle_refuses_the_rule_and_keeps_the_count) {
  if constexpr (sizeof(void *) <= sizeof(u32))
    GTEST_SKIP() << "the slot holds the pointer itself";
  control({{ADD, 9, ten(1), ten(1), 0}});
  ASSERT_EQ(refcnt(9), 1u);
  kernel::clear_log();
  kernel::fail_next(kernel::service::kmalloc, 1);
  EXPECT_EQ(add_target_rule(9, 0, 60), -EINVAL);
  EXPECT_EQ(kernel::log(),
            std::vector<std::string>{"veskorin: target cannot get veskorin with id 9\n"});
  EXPECT_EQ(refcnt(9), 1u);

  kernel::fail_nth(kernel::service::kmalloc, 2); // the new list's handle
  EXPECT_EQ(add_target_rule(10, 0, 60), -EINVAL);
  EXPECT_EQ(find_list(10), nullptr);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 0u);
}

// Source and destination lists learn the same addresses wherever the header
// starts, the ends of the address space included.
TEST_F(target_test, addresses_are_read_at_any_alignment_across_the_whole_space) {
  const struct {
    u32 src, dst;
    unsigned int misalign;
  } cases[] = {{0, ALL, 1}, {ALL, 0, 3}, {ten(1), ten(2), 2}, {ten(2), ten(1), 0}};
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  ASSERT_EQ(add_target_rule(8, 1, 60), 0);
  for (const auto &c : cases)
    send_packet(c.src, c.dst, c.misalign);
  std::vector<u32> learned;
  for (const auto &e : entries(7))
    learned.push_back(e.low);
  EXPECT_EQ(learned, (std::vector<u32>{0, ten(1), ten(2), ALL}));
  learned.clear();
  for (const auto &e : entries(8))
    learned.push_back(e.low);
  EXPECT_EQ(learned, (std::vector<u32>{0, ten(1), ten(2), ALL}));

  kernel::advance(100);
  const auto got = received(*sock);
  ASSERT_EQ(got.size(), 1u);
  std::vector<u32> announced;
  for (const record &r : got[0]) {
    EXPECT_EQ(r.low, r.high);
    announced.push_back(r.low);
  }
  EXPECT_EQ(announced, (std::vector<u32>{0, ALL, ALL, 0, ten(1), ten(2), ten(2), ten(1)}));
}

// An entry past its expiry that the sweep has not reached yet is renewed
// like any other, without a second record.
TEST_F(target_test, an_entry_past_its_expiry_before_the_sweep_is_renewed) {
  auto sock = listener();
  ASSERT_EQ(add_target_rule(7, 0, 1), 0);
  const u32 t0 = jiffies;
  send_packet(ten(1), ten(200));
  kernel::advance(200);
  send_packet(ten(1), ten(200));
  EXPECT_EQ(entries(7), (std::vector<entry_view>{{ten(1), ten(1), 1, t0 + 300, true}}));
  kernel::advance(100);
  EXPECT_EQ(received(*sock).size(), 1u);
  EXPECT_EQ(skb, nullptr);
}

// Whatever the target does with the packet, its verdict lets the traversal
// go on to the next rule.
TEST_F(target_test, every_verdict_is_continue) {
  control({{ADD, 7, ten(100), ten(110), 0}});
  ASSERT_EQ(add_target_rule(7, 0, 60), 0);
  const struct {
    const char *what;
    u32 src;
    bool fail_entry;
  } cases[] = {{"new address", ten(1), false},
               {"renewal", ten(1), false},
               {"static range", ten(105), false},
               {"no memory", ten(2), true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fail_entry)
      kernel::fail_next(kernel::service::kmalloc, 1);
    EXPECT_EQ(hit(0, c.src), XT_CONTINUE);
  }

  kernel::rule_spec drop;
  drop.verdict = "DROP";
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, drop), 0);
  EXPECT_EQ(send_packet(ten(3), ten(200)), NF_DROP);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, 1u);
}

} // namespace
