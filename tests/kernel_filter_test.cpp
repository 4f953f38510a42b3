// The packet filter: registration, installing and removing rules and
// chains, the traversal, counters and chain handles.
#include "tests/kernel_bed.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

class kernel_filter : public kernel_test {
protected:
  void SetUp() override {
    kernel_test::SetUp();
    ASSERT_EQ(xt_register_match(&probe_reg), 0);
    ASSERT_EQ(xt_register_target(&mark_reg), 0);
  }
  void TearDown() override {
    EXPECT_EQ(kernel::flush(kernel::filter_table), 0);
    EXPECT_EQ(extensions.refcnt, 0u);
    xt_unregister_target(&mark_reg);
    xt_unregister_match(&probe_reg);
    kernel_test::TearDown();
  }

  // Runs a packet from ten(src) to ten(dst) through `chain`.
  static unsigned int run(const std::string &chain, u32 src = 1, u32 dst = 2, u8 proto = 17) {
    kernel::packet p(kernel::ipv4_packet(ten(src), ten(dst), proto, 10));
    return kernel::filter_packet(kernel::find_chain(kernel::filter_table, chain), p.skb());
  }
};

TEST_F(kernel_filter, registration_is_by_name_family_and_revision) {
  EXPECT_EQ(xt_register_match(&probe_reg), -kernel::error::exist);
  EXPECT_EQ(xt_register_target(&mark_reg), -kernel::error::exist);
  xt_match probe_v1 = probe_reg;
  probe_v1.revision = 1;
  EXPECT_EQ(xt_register_match(&probe_v1), 0);
  xt_unregister_match(&probe_v1);

  xt_match other = probe_reg;
  std::strcpy(other.name, "other");
  kernel::fail_next(kernel::service::xt_register_match, 1);
  EXPECT_EQ(xt_register_match(&other), -kernel::error::nomem);
  xt_target other_target = mark_reg;
  std::strcpy(other_target.name, "OTHER");
  kernel::fail_next(kernel::service::xt_register_target, 1);
  EXPECT_EQ(xt_register_target(&other_target), -kernel::error::nomem);
  EXPECT_EQ(kernel::leftovers(), "1 registered matches\n1 registered targets\n");
}

TEST_F(kernel_filter, malformed_rules_are_refused_before_any_check) {
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "user"), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("user")),
            0);
  auto short_probe = probe(1);
  short_probe.data.pop_back();
  kernel::rule_spec with_short;
  with_short.matches = {short_probe};
  kernel::rule_spec unknown_match;
  unknown_match.matches = {{"nosuch", {}}};
  kernel::rule_spec unknown_target;
  unknown_target.target = kernel::rule_extension{"NOSUCH", {}};
  struct refusal {
    const char *table, *chain;
    kernel::rule_spec rule;
    int result;
  };
  const refusal cases[] = {
      {"nosuch", kernel::input_chain, verdict_rule("ACCEPT"), -kernel::error::noent},
      {kernel::filter_table, "nosuch", verdict_rule("ACCEPT"), -kernel::error::noent},
      {kernel::filter_table, kernel::input_chain, verdict_rule("nosuch"), -kernel::error::noent},
      {kernel::filter_table, kernel::input_chain, verdict_rule(kernel::output_chain),
       -kernel::error::inval},
      {kernel::filter_table, "user", verdict_rule("user"), -kernel::error::loop},
      {kernel::filter_table, kernel::input_chain, with_short, -kernel::error::inval},
      {kernel::filter_table, kernel::input_chain, unknown_match, -kernel::error::noent},
      {kernel::filter_table, kernel::input_chain, unknown_target, -kernel::error::noent},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(std::string(c.table) + "/" + c.chain + " " + c.rule.verdict);
    EXPECT_EQ(kernel::append_rule(c.table, c.chain, c.rule), c.result);
  }
  EXPECT_EQ(events, std::vector<std::string>{});
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 1u);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, "user"), 0u);
}

TEST_F(kernel_filter, refused_check_destroys_the_accepted_ones_and_installs_nothing) {
  kernel::rule_spec bad_match;
  bad_match.matches = {probe(1), probe(2), probe(99), probe(3)};
  bad_match.target = mark(4);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, bad_match),
            -kernel::error::inval);
  EXPECT_EQ(events, (std::vector<std::string>{"check 1 filter", "check 2 filter", "check 99 filter",
                                              "destroy 1", "destroy 2"}));

  events.clear();
  kernel::rule_spec bad_target;
  bad_target.matches = {probe(1), probe(2)};
  bad_target.target = mark(99);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, bad_target),
            -kernel::error::inval);
  EXPECT_EQ(events, (std::vector<std::string>{"check 1 filter", "check 2 filter", "check target 99",
                                              "destroy 1", "destroy 2"}));
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 0u);
  EXPECT_EQ(extensions.refcnt, 0u);
}

TEST_F(kernel_filter, rule_data_is_the_filters_aligned_writable_copy) {
  kernel::rule_spec r;
  r.matches = {probe(1), probe(2)};
  r.target = mark(3);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "misaligned"), 0);
  const auto *second = static_cast<const probe_info *>(
      kernel::match_data(kernel::filter_table, kernel::input_chain, 0, 1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->tag, 2u);
  EXPECT_EQ(second->hooks, hook_in); // written by the check into the filter's copy
  EXPECT_NE(static_cast<const void *>(second), r.matches[1].data.data());
  const auto *target = static_cast<const mark_info *>(
      kernel::target_data(kernel::filter_table, kernel::input_chain, 0));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->tag, 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(target) % 8, 0u);
  EXPECT_EQ(kernel::match_data(kernel::filter_table, kernel::input_chain, 0, 2), nullptr);
  EXPECT_EQ(extensions.refcnt, 3u);
}

TEST_F(kernel_filter, checks_see_the_hooks_that_reach_the_chain) {
  for (const char *chain : {"lone", "shared"})
    ASSERT_EQ(kernel::new_chain(kernel::filter_table, chain), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("shared")),
            0);
  ASSERT_EQ(
      kernel::append_rule(kernel::filter_table, kernel::forward_chain, verdict_rule("shared")), 0);
  kernel::rule_spec r;
  r.matches = {probe(1)};
  for (const char *chain : {kernel::forward_chain, "shared", "lone"})
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, chain, r), 0);
  auto hooks = [](const char *chain, std::size_t index) {
    return static_cast<const probe_info *>(
               kernel::match_data(kernel::filter_table, chain, index, 0))
        ->hooks;
  };
  EXPECT_EQ(hooks(kernel::forward_chain, 1), hook_forward);
  EXPECT_EQ(hooks("shared", 0), hook_in | hook_forward);
  EXPECT_EQ(hooks("lone", 0), 0u);
}

TEST_F(kernel_filter, delete_and_flush_run_the_destroys) {
  for (u32 tag : {10u, 20u, 30u}) {
    kernel::rule_spec r;
    r.matches = {probe(tag + 1), probe(tag + 2)};
    r.target = mark(tag + 3);
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
  }
  events.clear();
  EXPECT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 3),
            -kernel::error::noent);
  EXPECT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 1), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy 21", "destroy 22", "destroy target 23"}));
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 2u);
  EXPECT_EQ(static_cast<const mark_info *>(
                kernel::target_data(kernel::filter_table, kernel::input_chain, 1))
                ->tag,
            33u);

  events.clear();
  EXPECT_EQ(kernel::flush(kernel::filter_table, kernel::input_chain), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy 11", "destroy 12", "destroy target 13",
                                              "destroy 31", "destroy 32", "destroy target 33"}));
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 0u);
  EXPECT_EQ(extensions.refcnt, 0u);
}

TEST_F(kernel_filter, traversal_runs_ipv4_part_then_matches_then_target) {
  kernel::rule_spec other_source;
  other_source.ip = {.src = ten(5), .src_mask = ~0u};
  other_source.matches = {probe(1)};
  other_source.target = mark(2);
  kernel::rule_spec failing;
  failing.matches = {probe(3, 0), probe(4)};
  failing.target = mark(5);
  kernel::rule_spec passing;
  passing.matches = {probe(6), probe(7)};
  passing.target = mark(8); // XT_CONTINUE: the traversal goes on
  kernel::rule_spec accepting;
  accepting.target = mark(9, NF_ACCEPT);
  for (const auto &r : {other_source, failing, passing, accepting, verdict_rule("DROP")})
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
  events.clear();

  EXPECT_EQ(run(kernel::input_chain), NF_ACCEPT);
  EXPECT_EQ(events,
            (std::vector<std::string>{"match 3 protoff 20", "match 6 protoff 20",
                                      "match 7 protoff 20", "target 8 hook 1", "target 9 hook 1"}));
  const std::uint64_t packets[] = {0, 0, 1, 1, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, i).packets,
              packets[i]);
    EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, i).bytes,
              packets[i] * 30);
  }
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, 0u);
}

TEST_F(kernel_filter, ipv4_part_compares_masked_addresses_and_protocol) {
  struct ipv4_case {
    const char *what;
    kernel::ipv4_part ip;
    bool hit; // for a packet 10.0.0.1 -> 10.0.0.2, UDP
  };
  const ipv4_case cases[] = {
      {"any", {}, true},
      {"source", {.src = ten(1), .src_mask = ~0u}, true},
      {"other source", {.src = ten(3), .src_mask = ~0u}, false},
      {"source prefix, host bits set", {.src = ten(0xff), .src_mask = 0xffffff00u}, true},
      {"inverted source", {.src = ten(1), .src_mask = ~0u, .invert_src = true}, false},
      {"destination", {.dst = ten(2), .dst_mask = ~0u}, true},
      {"inverted other destination", {.dst = ten(9), .dst_mask = ~0u, .invert_dst = true}, true},
      {"UDP", {.protocol = 17}, true},
      {"TCP", {.protocol = 6}, false},
      {"not TCP", {.protocol = 6, .invert_protocol = true}, true},
      {"any protocol, inverted", {.protocol = 0, .invert_protocol = true}, true},
  };
  for (const ipv4_case &c : cases) {
    SCOPED_TRACE(c.what);
    kernel::rule_spec r;
    r.ip = c.ip;
    r.verdict = "DROP";
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
    EXPECT_EQ(run(kernel::input_chain), c.hit ? NF_DROP : NF_ACCEPT);
    ASSERT_EQ(kernel::flush(kernel::filter_table, kernel::input_chain), 0);
  }
}

TEST_F(kernel_filter, jumps_return_to_the_calling_chain) {
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "outer"), 0);
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "inner"), 0);
  kernel::rule_spec from_one;
  from_one.ip = {.src = ten(1), .src_mask = ~0u};
  from_one.verdict = "RETURN";
  // INPUT: outer, (count). outer: inner, (count), RETURN for 10.0.0.1, DROP.
  // inner: (count), falls off its end.
  for (const auto &[chain, r] : std::vector<std::pair<const char *, kernel::rule_spec>>{
           {kernel::input_chain, verdict_rule("outer")},
           {kernel::input_chain, verdict_rule("")},
           {"outer", verdict_rule("inner")},
           {"outer", verdict_rule("")},
           {"outer", from_one},
           {"outer", verdict_rule("DROP")},
           {"inner", verdict_rule("")}})
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, chain, r), 0);

  EXPECT_EQ(run(kernel::input_chain, 1), NF_ACCEPT); // returns from outer, then the policy
  EXPECT_EQ(run(kernel::input_chain, 2), NF_DROP);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, 1u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "outer", 3).packets, 1u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "inner", 0).packets, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "outer", 1).packets, 2u);
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, 1u);
  // Whatever jumps into inner now may not be jumped to from inner.
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "inner", verdict_rule("outer")),
            -kernel::error::loop);
}

// A packet may nest 64 jumps, never more: a rule that would let it is
// refused as a loop is, whichever end of the chain of jumps comes last,
// and removing a jump lets the rest be linked again.
TEST_F(kernel_filter, jumps_nest_at_most_64_deep_and_a_deeper_one_is_refused) {
  auto name = [](int i) { return "c" + std::to_string(i); };
  for (int i = 1; i <= 65; ++i)
    ASSERT_EQ(kernel::new_chain(kernel::filter_table, name(i)), 0);
  for (int i = 1; i < 65; ++i) // c1 -> c2 -> ... -> c65: 64 jumps no packet enters
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, name(i), verdict_rule(name(i + 1))), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, name(65), verdict_rule("DROP")), 0);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule(name(1))),
            -kernel::error::loop);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule(name(2))),
            0);
  EXPECT_EQ(run(kernel::input_chain), NF_DROP); // 64 jumps down to c65's DROP

  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, name(64), 0), 0); // c64 -/-> c65
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule(name(1))),
            0);
  EXPECT_EQ(run(kernel::input_chain), NF_ACCEPT); // 63 jumps, then back up to the policy
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, name(64), verdict_rule(name(65))),
            -kernel::error::loop);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, name(64), verdict_rule("DROP")), 0);

  // The hooks a check sees follow the jumps that remain.
  kernel::rule_spec probed;
  probed.matches = {probe(1)};
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, name(40), probed), 0);
  ASSERT_EQ(kernel::flush(kernel::filter_table, kernel::input_chain), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, name(40), probed), 0);
  auto hooks = [&](std::size_t index) {
    return static_cast<const probe_info *>(
               kernel::match_data(kernel::filter_table, name(40), index, 0))
        ->hooks;
  };
  EXPECT_EQ(hooks(1), hook_in);
  EXPECT_EQ(hooks(2), 0u);
}

TEST_F(kernel_filter, policy_applies_at_the_end_and_on_return_in_a_built_in_chain) {
  ASSERT_EQ(kernel::set_policy(kernel::filter_table, kernel::input_chain, NF_DROP), 0);
  EXPECT_EQ(kernel::set_policy(kernel::filter_table, kernel::input_chain, XT_CONTINUE),
            -kernel::error::inval);
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "user"), 0);
  EXPECT_EQ(kernel::set_policy(kernel::filter_table, "user", NF_DROP), -kernel::error::inval);
  EXPECT_EQ(kernel::new_chain(kernel::filter_table, "user"), -kernel::error::exist);

  EXPECT_EQ(run(kernel::input_chain), NF_DROP);
  EXPECT_EQ(run(kernel::output_chain), NF_ACCEPT);
  kernel::rule_spec from_three;
  from_three.ip = {.src = ten(3), .src_mask = ~0u};
  from_three.verdict = "RETURN";
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, from_three), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("ACCEPT")),
            0);
  EXPECT_EQ(run(kernel::input_chain, 3), NF_DROP);
  EXPECT_EQ(run(kernel::input_chain, 4), NF_ACCEPT);
  const kernel::counters policy =
      kernel::policy_counters(kernel::filter_table, kernel::input_chain);
  EXPECT_EQ(policy.packets, 2u);
  EXPECT_EQ(policy.bytes, 60u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, 1u);
}

TEST_F(kernel_filter, drop_flag_of_a_match_drops_the_packet) {
  kernel::rule_spec dropping;
  dropping.matches = {probe(1, 2), probe(2)};
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, dropping), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("ACCEPT")),
            0);
  events.clear();
  EXPECT_EQ(run(kernel::input_chain), NF_DROP);
  EXPECT_EQ(events, std::vector<std::string>{"match 1 protoff 20"});
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, 0u);
}

TEST_F(kernel_filter, rule_holds_the_module_of_its_extensions) {
  ASSERT_EQ(kernel::load(&extensions), 0);
  kernel::rule_spec r;
  r.matches = {probe(1)};
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
  EXPECT_EQ(kernel::unload(&extensions), -kernel::error::busy);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  EXPECT_EQ(kernel::unload(&extensions), 0);
}

kernel::rule_spec drop_from(u32 src) {
  kernel::rule_spec r;
  r.ip = {.src = ten(src), .src_mask = ~0u};
  r.verdict = "DROP";
  return r;
}

unsigned int run_through(kernel::chain_handle chain, u32 src) {
  kernel::packet p(kernel::ipv4_packet(ten(src), ten(2), 17, 10));
  return kernel::filter_packet(chain, p.skb());
}

TEST_F(kernel_filter, chain_handle_stays_valid_while_the_table_changes) {
  EXPECT_FALSE(kernel::find_chain("nosuch", kernel::input_chain));
  EXPECT_FALSE(kernel::find_chain(kernel::filter_table, "nosuch"));
  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  ASSERT_TRUE(input);
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "early"), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, drop_from(1)), 0);
  EXPECT_EQ(run_through(input, 1), NF_DROP);
  for (int i = 0; i < 40; ++i) // enough chains that the table's storage grows
    ASSERT_EQ(kernel::new_chain(kernel::filter_table, "user" + std::to_string(i)), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, drop_from(3)), 0);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  ASSERT_EQ(kernel::rename_chain(kernel::filter_table, "early", "renamed"), 0);
  ASSERT_EQ(kernel::delete_chain(kernel::filter_table, "renamed"), 0);
  EXPECT_EQ(run_through(input, 1), NF_ACCEPT);
  EXPECT_EQ(run_through(input, 3), NF_DROP);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 1u);
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, 1u);

  kernel::packet p(kernel::ipv4_packet(ten(1), ten(2)));
  EXPECT_DEATH(kernel::filter_packet(kernel::chain_handle{}, p.skb()),
               "no chain, which is no built-in");
  EXPECT_DEATH(kernel::filter_packet(kernel::find_chain(kernel::filter_table, "user0"), p.skb()),
               "user0, which is no built-in");
}

// One row of the rename and delete tests. A delete has no new name and leaves `to` empty.
struct chain_edit_case {
  std::string table, chain, to;
  int result;
};

TEST_F(kernel_filter, renamed_chain_keeps_its_rules_jumps_and_counters) {
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "old"), 0);
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "taken"), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, "old", drop_from(1)), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("old")), 0);
  EXPECT_EQ(run(kernel::input_chain, 1), NF_DROP);
  for (const chain_edit_case &c : std::vector<chain_edit_case>{
           {"nosuch", "old", "new", -kernel::error::noent},
           {kernel::filter_table, "nosuch", "new", -kernel::error::noent},
           {kernel::filter_table, kernel::input_chain, "new", -kernel::error::inval},
           {kernel::filter_table, "old", "", -kernel::error::inval},
           {kernel::filter_table, "old", "RETURN", -kernel::error::inval},
           {kernel::filter_table, "old", "taken", -kernel::error::exist},
           {kernel::filter_table, "old", kernel::output_chain, -kernel::error::exist},
           {kernel::filter_table, "old", "old", -kernel::error::exist},
       })
    EXPECT_EQ(kernel::rename_chain(c.table, c.chain, c.to), c.result) << c.chain << " to " << c.to;

  ASSERT_EQ(kernel::rename_chain(kernel::filter_table, "old", "new"), 0);
  EXPECT_EQ(run(kernel::input_chain, 1), NF_DROP);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, "old"), 0u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "new", 0).packets, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 2u);
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "new", verdict_rule("new")),
            -kernel::error::loop);
  EXPECT_EQ(kernel::new_chain(kernel::filter_table, "old"), 0);
}

TEST_F(kernel_filter, only_an_empty_chain_that_nothing_jumps_to_is_deleted) {
  for (const char *chain : {"first", "second", "third", "fourth"})
    ASSERT_EQ(kernel::new_chain(kernel::filter_table, chain), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, "second", drop_from(1)), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, "fourth", drop_from(1)), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("second")),
            0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::forward_chain, verdict_rule("third")),
            0);
  ASSERT_EQ(
      kernel::append_rule(kernel::filter_table, kernel::forward_chain, verdict_rule("fourth")), 0);
  EXPECT_EQ(run(kernel::input_chain, 1), NF_DROP);
  for (const chain_edit_case &c : std::vector<chain_edit_case>{
           {"nosuch", "first", "", -kernel::error::noent},
           {kernel::filter_table, "nosuch", "", -kernel::error::noent},
           {kernel::filter_table, kernel::output_chain, "", -kernel::error::inval},
           {kernel::filter_table, "second", "", -kernel::error::busy}, // holds a rule, jumped to
           {kernel::filter_table, "third", "", -kernel::error::busy},  // jumped to
       })
    EXPECT_EQ(kernel::delete_chain(c.table, c.chain), c.result) << c.chain;

  ASSERT_EQ(kernel::delete_chain(kernel::filter_table, "first"), 0);
  EXPECT_FALSE(kernel::find_chain(kernel::filter_table, "first"));
  EXPECT_EQ(kernel::delete_chain(kernel::filter_table, "first"), -kernel::error::noent);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::forward_chain, 0), 0);
  ASSERT_EQ(kernel::delete_chain(kernel::filter_table, "third"), 0);
  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::forward_chain, 0), 0);
  EXPECT_EQ(kernel::delete_chain(kernel::filter_table, "fourth"),
            -kernel::error::busy); // holds a rule

  // The jump from INPUT still leads to second, and nothing was counted anew.
  EXPECT_EQ(run(kernel::input_chain, 1), NF_DROP);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "second", 0).packets, 2u);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, "fourth", 0).packets, 0u);
}

} // namespace

// ---------------------------------------------------------------- processors

namespace {

// A match whose data are alive from its check to its destroy: a packet that
// meets it dead found a rule destroyed before it was done with it.
struct guard_info {
  // Packet threads read this while the editing thread may be destroying the rule, so it has to be
  // atomic.
  std::atomic<u32> alive;
};
std::atomic<unsigned int> dead_met{0};

// Reporting no match lets the traversal pass each guard rule, so packets still reach the ACCEPT
// policy and the totals stay predictable.
bool guard_match(const sk_buff *, const net_device *, const net_device *, const xt_match *,
                 const void *matchinfo, int, unsigned int, bool *) {
  if (static_cast<const guard_info *>(matchinfo)->alive.load() != 1)
    ++dead_met;
  return false;
}
bool guard_check(const char *, const void *, const xt_match *, void *matchinfo, unsigned int) {
  static_cast<guard_info *>(matchinfo)->alive = 1;
  return true;
}
// Clearing the flag makes a destroy that comes too early visible to a packet still inside the
// rule.
void guard_destroy(const xt_match *, void *matchinfo) {
  static_cast<guard_info *>(matchinfo)->alive = 0;
}

// The null table and the zero hooks and protocol set no restriction, so the match may be used in
// INPUT as well as in a user chain.
xt_match guard_reg{.list = {},
                   .name = "guard",
                   .match = guard_match,
                   .checkentry = guard_check,
                   .destroy = guard_destroy,
                   .me = &extensions,
                   .table = nullptr,
                   .matchsize = sizeof(guard_info),
                   .hooks = 0,
                   .proto = 0,
                   .family = AF_INET,
                   .revision = 0};

kernel::rule_spec guard_rule() {
  kernel::rule_spec r;
  r.matches.push_back({"guard", std::vector<std::uint8_t>(sizeof(guard_info))});
  return r;
}

// Rules are appended, deleted and flushed while other processors run
// packets through them: no packet meets a destroyed rule, and the counters
// of every processor add up.
TEST_F(kernel_filter, rules_replaced_under_running_packets_are_destroyed_after_them) {
  constexpr unsigned int processors = 3, per_processor = 20000;
  ASSERT_EQ(xt_register_match(&guard_reg), 0);
  dead_met = 0;
  kernel::rule_spec count_all;
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, count_all), 0);
  ASSERT_EQ(kernel::new_chain(kernel::filter_table, "guarded"), 0);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, verdict_rule("guarded")),
            0);
  std::atomic<unsigned int> running{processors};
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < processors; ++t)
    threads.emplace_back([&running] {
      const kernel::processor cpu;
      kernel::packet p(kernel::ipv4_packet(ten(1), ten(2)));
      const kernel::chain_handle input =
          kernel::find_chain(kernel::filter_table, kernel::input_chain);
      for (unsigned int i = 0; i < per_processor; ++i)
        EXPECT_EQ(kernel::filter_packet(input, p.skb()), NF_ACCEPT);
      --running;
    });
  for (unsigned int round = 0; running != 0; ++round) {
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, "guarded", guard_rule()), 0);
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, guard_rule()), 0);
    if (round % 2 == 0)
      ASSERT_EQ(kernel::delete_rule(kernel::filter_table, "guarded", 0), 0);
    else
      ASSERT_EQ(kernel::flush(kernel::filter_table, "guarded"), 0);
    ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 2), 0);
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(dead_met, 0u);
  const std::uint64_t total = std::uint64_t{processors} * per_processor;
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, total);
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 1).packets, total);
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, total);
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).bytes, total * 20);
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
  xt_unregister_match(&guard_reg);
}

} // namespace
