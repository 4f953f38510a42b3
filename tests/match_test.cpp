// The match: its tests and their inversion, the references that installing
// and removing a rule take and give back, the refusals with their log lines,
// and the reading of addresses from headers at any alignment. Rules go
// through the stand-in packet filter; a rule that matches drops the packet.
#include "tests/fixture.hpp"

#include "lists/expiry.hpp"

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace testbed;

constexpr u32 ALL = 0xffffffff;                                    // 255.255.255.255
constexpr u32 OTHER_BITS = ~(VESKORIN_INV_SRC | VESKORIN_INV_DST); // never looked at
constexpr bool slots_hold_handles = sizeof(void *) > sizeof(u32);

std::string src_line(u32 id) {
  return "veskorin: match cannot get src veskorin with id " + std::to_string(id) + "\n";
}
std::string dst_line(u32 id) {
  return "veskorin: match cannot get dst veskorin with id " + std::to_string(id) + "\n";
}

std::optional<u32> count(u32 id) {
  const veskorin *list = find_list(id);
  return list ? std::optional<u32>(list->refcnt) : std::nullopt;
}

std::size_t live() {
  return kernel::memory().live_objects;
}

class match_test : public module_test {
protected:
  // A static range in list `id`, put in through the control channel.
  void add_range(u32 id, u32 low, u32 high) { control({{VESKORIN_OP_ADD, id, low, high, 0}}); }

  [[nodiscard]] int add_rule(u32 src_id, u32 dst_id, u32 flags = 0) {
    return add_match_rule(src_id, dst_id, flags, "DROP");
  }
  // Installs a rule whose data is given whole, slots included.
  [[nodiscard]] static int add_rule_data(const veskorin_match_info &info) {
    kernel::rule_extension match{"veskorin", std::vector<std::uint8_t>(sizeof(info))};
    std::memcpy(match.data.data(), &info, sizeof(info));
    kernel::rule_spec rule;
    rule.matches.push_back(std::move(match));
    rule.verdict = "DROP";
    return kernel::append_rule(kernel::filter_table, kernel::input_chain, rule);
  }
  static void remove_rule() {
    ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  }

  // Whether the packet from src to dst matches the rule in INPUT.
  bool matches(u32 src, u32 dst, unsigned int misalign = 0) {
    return send_packet(src, dst, misalign) == NF_DROP;
  }
};

// ------------------------------------------------------------ the tests

TEST_F(match_test, each_test_follows_the_inversion_table) {
  struct row {
    bool list, found, inverted, passes;
  };
  const row rows[] = {
      {false, false, false, true}, {false, false, true, true},  {true, true, false, true},
      {true, true, true, false},   {true, false, false, false}, {true, false, true, true},
  };
  add_range(5, ten(1), ten(4));

  for (const row &r : rows) {
    for (const bool source : {true, false}) {
      for (const u32 extra : {0u, OTHER_BITS}) {
        SCOPED_TRACE(testing::Message() << "list " << r.list << " found " << r.found << " inverted "
                                        << r.inverted << (source ? " source" : " destination")
                                        << " extra bits " << std::hex << extra);
        const u32 id = r.list ? 5 : 0;
        const u32 flags = (r.inverted ? (source ? VESKORIN_INV_SRC : VESKORIN_INV_DST) : 0) | extra;
        ASSERT_EQ(source ? add_rule(id, 0, flags) : add_rule(0, id, flags), 0);
        const u32 tested = r.found ? ten(2) : ten(9);
        const u32 untested = addr(192, 168, 1, 1);
        EXPECT_EQ(source ? matches(tested, untested) : matches(untested, tested), r.passes);
        remove_rule();
      }
    }
  }
  EXPECT_EQ(count(5), 1u);
}

TEST_F(match_test, packet_matches_only_when_both_tests_pass) {
  struct row {
    u32 src, dst, flags;
    bool matches;
  };
  const row rows[] = {
      {ten(1), ten(8), 0, true},
      {ten(1), ten(9), 0, false},
      {ten(2), ten(8), 0, false},
      {ten(2), ten(9), 0, false},
      {ten(2), ten(8), VESKORIN_INV_SRC, true},
      {ten(1), ten(9), VESKORIN_INV_DST, true},
      {ten(2), ten(9), VESKORIN_INV_SRC | VESKORIN_INV_DST, true},
      {ten(1), ten(8), VESKORIN_INV_SRC | VESKORIN_INV_DST, false},
  };
  add_range(5, ten(1), ten(1));
  add_range(6, ten(8), ten(8));
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.src << " > " << r.dst << " flags " << r.flags);
    ASSERT_EQ(add_rule(5, 6, r.flags), 0);
    EXPECT_EQ(matches(r.src, r.dst), r.matches);
    remove_rule();
  }
}

TEST_F(match_test, both_ids_zero_match_every_packet_and_hold_nothing) {
  const std::size_t live_before = live();
  for (const u32 flags :
       {0u, VESKORIN_INV_SRC, VESKORIN_INV_DST, VESKORIN_INV_SRC | VESKORIN_INV_DST, ALL}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(add_rule(0, 0, flags), 0);
    EXPECT_TRUE(matches(0, 0));
    EXPECT_TRUE(matches(ten(1), ten(2)));
    EXPECT_TRUE(matches(ALL, ALL));
    EXPECT_EQ(list_ids(), std::vector<u32>{});
    EXPECT_EQ(live(), live_before);
    remove_rule();
  }
}

// Axis 10.0.0.0 … 10.0.0.15 plus the ends of the address space:
//   0.0.0.0                  #
//   (4,7)    ....####........
//   (12,10)  stored as given; holds nothing
//   255.255.255.255          #
TEST_F(match_test, range_ends_and_the_ends_of_the_address_space_match) {
  struct row {
    u32 address;
    bool in;
  };
  const row rows[] = {
      {0, true},        {1, false},       {ten(3), false},  {ten(4), true},
      {ten(5), true},   {ten(7), true},   {ten(8), false},  {ten(10), false},
      {ten(11), false}, {ten(12), false}, {ALL - 1, false}, {ALL, true},
  };
  add_range(5, 0, 0);
  add_range(5, ten(4), ten(7));
  add_range(5, ten(12), ten(10));
  add_range(5, ALL, ALL);

  for (const bool source : {true, false}) {
    ASSERT_EQ(source ? add_rule(5, 0) : add_rule(0, 5), 0);
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << r.address << (source ? " source" : " destination"));
      const u32 untested = ten(4);
      EXPECT_EQ(source ? matches(r.address, untested) : matches(untested, r.address), r.in);
    }
    remove_rule();
  }
}

TEST_F(match_test, misaligned_headers_give_the_same_results) {
  struct row {
    u32 src, dst;
    bool matches;
  };
  const row rows[] = {
      {ten(1), ten(8), true},  {ten(3), ten(8), true}, {ten(1), ten(9), false},
      {ten(4), ten(8), false}, {ALL, 0, false},
  };
  add_range(5, ten(1), ten(3));
  add_range(6, ten(8), ten(8));
  ASSERT_EQ(add_rule(5, 6), 0);
  for (unsigned int misalign = 0; misalign < 4; misalign++) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message()
                   << "misalign " << misalign << " " << std::hex << r.src << " > " << r.dst);
      EXPECT_EQ(matches(r.src, r.dst, misalign), r.matches);
    }
  }
}

// The match reads the packet and its rule data only: no fragment offset,
// device or transport offset changes the answer, and it never asks for the
// packet to be dropped.
TEST_F(match_test, direct_call_looks_at_addresses_only) {
  add_range(5, ten(1), ten(1));
  ASSERT_EQ(add_rule(5, 0), 0);
  const void *data = kernel::match_data(kernel::filter_table, kernel::input_chain, 0, 0);
  for (const int fragment : {0, 1, 185, 8191}) {
    for (const auto &[src, found] : {std::pair{ten(1), true}, std::pair{ten(2), false}}) {
      SCOPED_TRACE(testing::Message() << "fragment " << fragment << " " << std::hex << src);
      const std::vector<std::uint8_t> bytes = kernel::ipv4_packet(src, ten(9), 6, 8);
      kernel::packet pkt(bytes, 3);
      bool hotdrop = false;
      kernel::bottom_half bh;
      EXPECT_EQ(veskorin_match(pkt.skb(), nullptr, nullptr, nullptr, data, fragment, 20, &hotdrop),
                found);
      EXPECT_FALSE(hotdrop);
    }
  }
}

TEST_F(match_test, expired_dynamic_entry_counts_until_the_sweep_removes_it) {
  ASSERT_EQ(add_target_rule(5, 0, 1, kernel::forward_chain), 0); // source address, 1 second
  ASSERT_EQ(add_rule(5, 0), 0);
  send_packet(ten(1), ten(9), 0, kernel::forward_chain);
  ASSERT_EQ(entries(5).size(), 1u);

  kernel::advance(5 * HZ); // past the expiry, before the first sweep
  EXPECT_TRUE(matches(ten(1), ten(9)));
  kernel::advance(VESKORIN_SWEEP_TICKS);
  EXPECT_EQ(entries(5), std::vector<entry_view>{});
  EXPECT_FALSE(matches(ten(1), ten(9)));
}

// --------------------------------------------------- installation and removal

TEST_F(match_test, same_id_twice_takes_two_references) {
  add_range(5, ten(1), ten(1));
  ASSERT_EQ(add_rule(5, 5), 0);
  EXPECT_EQ(count(5), 3u);
  ASSERT_EQ(add_rule(5, 5, VESKORIN_INV_DST), 0);
  EXPECT_EQ(count(5), 5u);
  EXPECT_TRUE(matches(ten(1), ten(1)));  // the first rule
  EXPECT_TRUE(matches(ten(1), ten(2)));  // the second rule
  EXPECT_FALSE(matches(ten(2), ten(2))); // neither
  remove_rule();
  EXPECT_EQ(count(5), 3u);
  EXPECT_FALSE(matches(ten(1), ten(1)));
  EXPECT_TRUE(matches(ten(1), ten(2)));
  remove_rule();
  EXPECT_EQ(count(5), 1u);

  ASSERT_EQ(add_rule(8, 8), 0);
  EXPECT_EQ(count(8), 2u);
  remove_rule();
  EXPECT_EQ(count(8), std::nullopt) << "the list the rule created is freed with it";
}

// An id no list has gets an empty list of count 1: a plain test against it
// fails and an inverted one passes. Removing the rule frees it again, unless
// it has gained entries meanwhile.
TEST_F(match_test, unknown_id_creates_an_empty_list_that_the_rule_releases) {
  for (const u32 id : {1u, ALL}) {
    for (const bool source : {true, false}) {
      SCOPED_TRACE(testing::Message() << "id " << id << (source ? " source" : " destination"));
      const std::size_t live_before = live();
      const u32 inv = source ? VESKORIN_INV_SRC : VESKORIN_INV_DST;
      for (const u32 flags : {0u, inv}) {
        ASSERT_EQ(source ? add_rule(id, 0, flags) : add_rule(0, id, flags), 0);
        EXPECT_EQ(list_ids(), std::vector<u32>{id});
        EXPECT_EQ(count(id), 1u);
        EXPECT_EQ(entries(id), std::vector<entry_view>{});
        EXPECT_EQ(matches(ten(1), ten(1)), flags != 0);
        EXPECT_EQ(matches(0, ALL), flags != 0);
        remove_rule();
        EXPECT_EQ(list_ids(), std::vector<u32>{});
        EXPECT_EQ(live(), live_before);
      }
    }
  }

  ASSERT_EQ(add_rule(0, 7), 0);
  add_range(7, ten(3), ten(3));
  EXPECT_EQ(count(7), 2u);
  remove_rule();
  EXPECT_EQ(count(7), 1u) << "a list holding entries stays";
  EXPECT_EQ(entries(7).size(), 1u);
}

TEST_F(match_test, slots_from_user_space_are_overwritten) {
  add_range(5, ten(1), ten(1));
  ASSERT_EQ(add_rule_data({0, 0, 0, 0xdeadbeef, 0xfeedface}), 0);
  const auto *info = static_cast<const veskorin_match_info *>(
      kernel::match_data(kernel::filter_table, kernel::input_chain, 0, 0));
  EXPECT_EQ(info->src, 0u);
  EXPECT_EQ(info->dst, 0u);
  EXPECT_TRUE(matches(ten(2), ten(2)));
  remove_rule();

  ASSERT_EQ(add_rule_data({5, 5, 0, 0xdeadbeef, 0xfeedface}), 0);
  EXPECT_TRUE(matches(ten(1), ten(1)));
  EXPECT_FALSE(matches(ten(1), ten(2)));
  remove_rule();
  EXPECT_EQ(count(5), 1u);
}

// -------------------------------------------------------------- refusals

TEST_F(match_test, no_source_list_refuses_without_looking_at_the_destination) {
  add_range(4, ten(1), ten(1));
  const std::size_t live_before = live();
  kernel::clear_log();

  kernel::fail_next(kernel::service::kmalloc, 1);
  const std::uint64_t calls = kernel::calls(kernel::service::kmalloc);
  EXPECT_EQ(add_rule(3, 4), -EINVAL);
  EXPECT_EQ(kernel::log(), std::vector<std::string>{src_line(3)});
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), calls + 1)
      << "nothing allocated after the failure";
  EXPECT_EQ(list_ids(), std::vector<u32>{4});
  EXPECT_EQ(count(4), 1u) << "the destination list is not taken";
  EXPECT_EQ(live(), live_before);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 0u);

  kernel::clear_faults();
  kernel::clear_log();
  EXPECT_EQ(add_rule(3, 4), 0) << "the next try succeeds";
  EXPECT_EQ(kernel::log(), std::vector<std::string>{});
}

// The source list exists; only the destination list needs memory, and there
// is none. The source reference the check took is given back.
TEST_F(match_test, no_destination_list_refuses_and_gives_the_source_back) {
  constexpr u32 big_id = 0xf0000000; // printed unsigned
  add_range(3, ten(1), ten(1));
  const std::size_t live_before = live();
  kernel::clear_log();

  kernel::fail_size(kernel::service::kmalloc, sizeof(veskorin));
  EXPECT_EQ(add_rule(3, big_id), -EINVAL);
  EXPECT_EQ(kernel::log(), std::vector<std::string>{dst_line(big_id)});
  EXPECT_EQ(count(3), 1u);
  EXPECT_EQ(list_ids(), std::vector<u32>{3});
  EXPECT_EQ(live(), live_before);

  kernel::clear_faults();
  ASSERT_EQ(add_rule(3, big_id), 0);
  EXPECT_EQ(count(3), 2u);
  EXPECT_EQ(count(big_id), 1u);
}

// Fails allocation n for n = 1, 2, … until the rule is accepted. Every
// refusal prints exactly one of the two lines and leaves every list and
// count as it was; the lines seen tell which lists were still to be had.
TEST_F(match_test, every_allocation_failure_refuses_cleanly) {
  using lines = std::set<std::string>;
  struct setup {
    const char *name;
    u32 src_id, dst_id;
    bool src_exists, dst_exists;
    lines refusals;
  };
  // A handle is allocated (on hosts that use them) while the source slot is
  // filled, and a failure there reads as the source list not being had.
  const lines src_when_handles = slots_hold_handles ? lines{src_line(3)} : lines{};
  lines dst_and_src_when_handles = src_when_handles;
  dst_and_src_when_handles.insert(dst_line(4));
  const setup setups[] = {
      {"both new", 3, 4, false, false, {src_line(3), dst_line(4)}},
      {"source exists", 3, 4, true, false, dst_and_src_when_handles},
      {"destination exists", 3, 4, false, true, {src_line(3)}},
      {"both exist", 3, 4, true, true, src_when_handles},
      {"same id", 3, 3, false, false, {src_line(3)}},
  };
  const std::size_t live_at_start = live();
  for (const setup &s : setups) {
    SCOPED_TRACE(s.name);
    if (s.src_exists)
      add_range(s.src_id, ten(1), ten(1));
    if (s.dst_exists)
      add_range(s.dst_id, ten(2), ten(2));
    const std::vector<u32> ids_before = list_ids();
    const std::optional<u32> src_before = count(s.src_id), dst_before = count(s.dst_id);
    const std::size_t live_before = live();

    lines seen;
    for (unsigned int n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << n);
      ASSERT_LT(n, 10u);
      kernel::clear_log();
      kernel::fail_nth(kernel::service::kmalloc, n);
      const int result = add_rule(s.src_id, s.dst_id);
      kernel::clear_faults();
      if (result == 0) {
        EXPECT_EQ(kernel::log(), std::vector<std::string>{});
        break;
      }
      EXPECT_EQ(result, -EINVAL);
      ASSERT_EQ(kernel::log().size(), 1u);
      seen.insert(kernel::log()[0]);
      EXPECT_EQ(list_ids(), ids_before);
      EXPECT_EQ(count(s.src_id), src_before);
      EXPECT_EQ(count(s.dst_id), dst_before);
      EXPECT_EQ(live(), live_before);
    }
    EXPECT_EQ(seen, s.refusals);
    EXPECT_EQ(matches(ten(1), ten(2)), s.src_exists && s.dst_exists);
    ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
    if (s.src_exists)
      control({{VESKORIN_OP_DEL, s.src_id, ten(1), ten(1), 0}});
    if (s.dst_exists)
      control({{VESKORIN_OP_DEL, s.dst_id, ten(2), ten(2), 0}});
    EXPECT_EQ(live(), live_at_start) << "every list is freed between setups";
  }
}

// With every list present, installing can need memory only for a handle,
// when the handle table must grow. Growth falls on the source slot or on the
// destination slot depending on how many handles rules already hold; a
// failure on either refuses the rule and leaves nothing held.
TEST_F(match_test, handle_allocation_failure_at_any_slot_refuses_cleanly) {
  add_range(3, ten(1), ten(1));
  add_range(4, ten(2), ten(2));
  std::set<std::string> seen;
  for (int held = 0; held < 70; held++) {
    SCOPED_TRACE(testing::Message() << held << " handles held");
    const std::size_t live_before = live();
    kernel::clear_log();
    kernel::fail_next(kernel::service::kmalloc, 1);
    const int result = add_rule(3, 4);
    kernel::clear_faults();
    if (result == 0) {
      EXPECT_EQ(kernel::log(), std::vector<std::string>{});
      EXPECT_TRUE(matches(ten(1), ten(2)));
      ASSERT_EQ(
          kernel::delete_rule(kernel::filter_table, kernel::input_chain,
                              kernel::rule_count(kernel::filter_table, kernel::input_chain) - 1),
          0);
    } else {
      ASSERT_EQ(kernel::log().size(), 1u);
      seen.insert(kernel::log()[0]);
      EXPECT_EQ(live(), live_before);
    }
    EXPECT_EQ(count(3), 1u + static_cast<u32>(held));
    EXPECT_EQ(count(4), 1u);
    ASSERT_EQ(add_match_rule(3, 0, 0, ""), 0); // one more handle held; decides nothing
  }
  const std::set<std::string> expected = slots_hold_handles
                                             ? std::set<std::string>{src_line(3), dst_line(4)}
                                             : std::set<std::string>{};
  EXPECT_EQ(seen, expected);
}

} // namespace
