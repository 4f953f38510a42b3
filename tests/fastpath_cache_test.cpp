// The daemon's cache of the module's decisions, on a record of the maps:
// what goes in, in which order, and what the counters fold into.
#include "fastpath/cache.hpp"
#include "tests/fastpath_learned_model.hpp"

#include "frontend/install.hpp"
#include "frontend/renewals.hpp"
#include "frontend/session.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testbed::ten;

// What the maps were told, one line each, and the counters they hand back.
class recorded_maps final : public fastpath::maps {
public:
  void set_table(const fastpath::compiled_table &t) override {
    told.push_back("table of " + std::to_string(t.table.count) + " entries");
    counters_now.assign(t.counters.size(), {});
  }
  void set_list(std::uint32_t id, const std::vector<fp_range> &merged) override {
    if (refuse_lists)
      throw std::runtime_error("cannot make the map fastpath_list: Cannot allocate memory");
    told.push_back("list " + std::to_string(id) + " of " + std::to_string(merged.size()));
  }
  void drop_list(std::uint32_t id) override { told.push_back("drop list " + std::to_string(id)); }
  [[nodiscard]] std::vector<kernel::counters> counters() const override { return counters_now; }
  std::size_t learn(std::span<const fp_learned_key> keys, std::string &refused) override {
    return learned.learn(keys, refused);
  }
  std::uint64_t forget(const fp_learned_key &key) override { return learned.forget(key); }
  [[nodiscard]] std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const override {
    return learned.renewals();
  }

  learned_model learned;
  std::vector<std::string> told;
  std::vector<kernel::counters> counters_now;
  bool refuse_lists = false;
};

rule_set parsed(const std::string &text) {
  std::istringstream in(text);
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  EXPECT_EQ(errors, diagnostics{});
  return rules;
}

const char *const two_lists = "*filter\n"
                              "-A INPUT -m veskorin --src-id 1 -j DROP\n"
                              "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                              "COMMIT\n";
const char *const one_list = "*filter\n"
                             "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                             "COMMIT\n";

class fast_path_cache : public testing::Test {
protected:
  void SetUp() override {
    auto owned = std::make_unique<recorded_maps>();
    maps_ = owned.get();
    cache_.emplace(std::move(owned), kernel::input_chain, 0x1);
    session_.controller().send(testbed::datagram_of({{VESKORIN_OP_ADD, 1, ten(1), ten(4), 0},
                                                     {VESKORIN_OP_ADD, 1, ten(3), ten(8), 0},
                                                     {VESKORIN_OP_ADD, 2, ten(9), ten(9), 0}}));
  }
  void TearDown() override {
    cache_.reset();
    EXPECT_EQ(session_.shut_down(), "");
  }

  module_session session_;
  recorded_maps *maps_ = nullptr;
  std::optional<fastpath::cache> cache_;
};

TEST_F(fast_path_cache, puts_the_lists_before_the_table_and_replaces_only_what_changed) {
  cache_->rules_changed(parsed(two_lists), 1);
  EXPECT_EQ(maps_->told, (std::vector<std::string>{"table of 0 entries", "list 1 of 1",
                                                   "list 2 of 1", "table of 2 entries"}));
  maps_->told.clear();
  session_.controller().send(testbed::datagram_of({{VESKORIN_OP_ADD, 2, ten(20), ten(20), 0}}));
  const std::uint32_t named[] = {2, 9};
  cache_->lists_changed(named);
  EXPECT_EQ(maps_->told, std::vector<std::string>{"list 2 of 2"});
  maps_->told.clear();
  cache_->replacing();
  cache_->rules_changed(parsed(one_list), 2);
  EXPECT_EQ(maps_->told, (std::vector<std::string>{"table of 0 entries", "table of 0 entries",
                                                   "drop list 1", "table of 1 entries"}));
}

TEST_F(fast_path_cache,
       counts_fold_by_line_rules_start_again_with_a_new_set_and_policies_count_on) {
  cache_->rules_changed(parsed(two_lists), 1);
  maps_->counters_now = {{3, 300}, {1, 100}, {2, 200}}; // policy, line 2, line 3
  fastpath::decided_counts got = cache_->decided();
  EXPECT_EQ(got.rules[2].packets, 1u);
  EXPECT_EQ(got.rules[3].bytes, 200u);
  EXPECT_EQ(got.policies["INPUT"].packets, 3u);
  cache_->replacing(); // a reload that is then refused: set 1 stays
  cache_->rules_changed(parsed(two_lists), 1);
  maps_->counters_now = {{0, 0}, {1, 100}, {0, 0}};
  got = cache_->decided();
  EXPECT_EQ(got.rules[2].packets, 2u);
  EXPECT_EQ(got.policies["INPUT"].packets, 3u);
  cache_->rules_changed(parsed(two_lists), 2); // a new set: its rules count from zero
  EXPECT_EQ(cache_->decided().rules[2].packets, 0u);
  EXPECT_EQ(cache_->decided().policies["INPUT"].packets, 3u) << "the chain's policy counts on";
}

TEST_F(fast_path_cache, a_list_the_kernel_refuses_is_handed_on_and_told) {
  maps_->refuse_lists = true;
  cache_->rules_changed(parsed(one_list), 1);
  EXPECT_EQ(maps_->told,
            (std::vector<std::string>{"table of 0 entries", "drop list 2", "table of 1 entries"}));
  EXPECT_EQ(cache_->take_troubles(),
            std::vector<std::string>{"cannot make the map fastpath_list: Cannot allocate memory"});
  EXPECT_TRUE(cache_->take_troubles().empty());
}

// A set that tests list 5, which the set before it wrote: the learned
// entry would stay in the map after the sweep removed it, so the list is
// handed on until the sweep has.
TEST_F(fast_path_cache, a_list_holding_learned_entries_is_handed_on_until_the_sweep_takes_them) {
  kernel::rule_spec learn;
  learn.target = kernel::rule_extension{"VESKORIN", std::vector<std::uint8_t>(16)};
  const veskorin_target_info info{.id = 5, .dir = 0, .timeout = 1, .list = 0};
  std::memcpy(learn.target->data.data(), &info, sizeof info);
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, learn), 0);
  kernel::packet p(kernel::ipv4_packet(ten(7), ten(1)));
  (void)kernel::filter_packet(kernel::find_chain(kernel::filter_table, kernel::input_chain),
                              p.skb());
  cache_->rules_changed(parsed("*filter\n-A INPUT -m veskorin --src-id 5 -j DROP\nCOMMIT\n"), 1);
  EXPECT_EQ(maps_->told, (std::vector<std::string>{"table of 0 entries", "table of 1 entries"}));
  maps_->told.clear();
  cache_->timers_ran();
  EXPECT_EQ(maps_->told, std::vector<std::string>{}) << "still learned";
  kernel::advance(1000 + HZ); // past the timeout and the next sweep
  cache_->timers_ran();
  EXPECT_EQ(maps_->told, std::vector<std::string>{"list 5 of 0"});
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
}

// A full map of learned addresses: what does not fit is left to the
// module, told once, and nothing more is tried until a key comes out.
TEST_F(fast_path_cache, learned_addresses_past_a_full_map_are_left_to_the_module_told_once) {
  const char *const learning = "*filter\n-A INPUT -j VESKORIN --id 6 --dir src --timeout 10\n"
                               "COMMIT\n";
  std::vector<installed_rule> installed;
  ASSERT_EQ(install_rules("rules", parsed(learning), installed), diagnostics{});
  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  maps_->learned.capacity = 2;
  cache_->rules_changed(parsed(learning), 1);
  std::vector<record> learned;
  for (u32 n = 1; n <= 4; ++n) {
    kernel::packet p(kernel::ipv4_packet(ten(n), ten(99)));
    (void)kernel::filter_packet(input, p.skb());
    learned.push_back({VESKORIN_OP_ADD, 6, ten(n), ten(n), 0});
  }
  cache_->notified(std::span(learned).first(3));
  EXPECT_EQ(maps_->learned.seen.size(), 2u);
  const std::vector<std::string> told = cache_->take_troubles();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("the module renews the addresses learned from now"), std::string::npos);
  const std::size_t calls = maps_->learned.learn_calls;
  cache_->notified(std::span(learned).last(1));
  EXPECT_EQ(maps_->learned.learn_calls, calls) << "full: not tried again";
  EXPECT_TRUE(cache_->take_troubles().empty());
  const std::uint32_t named[] = {6};
  cache_->before_control(named); // every key of list 6 comes out
  EXPECT_TRUE(maps_->learned.seen.empty());
  cache_->lists_changed(named);
  EXPECT_EQ(maps_->learned.seen.size(), 2u) << "tried again once keys came out";
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
}

// An address learned for ever under a set before never expires, so the
// program may not renew it: the module's renewal is what gives it an
// expiry. Only one with an expiry may have its key.
TEST_F(fast_path_cache, an_address_learned_for_ever_is_left_to_the_module) {
  std::vector<installed_rule> installed;
  ASSERT_EQ(install_rules("rules",
                          parsed("*filter\n"
                                 "-A INPUT -s 10.0.0.1 -j VESKORIN --id 6 --dir src --timeout 0\n"
                                 "-A INPUT -s 10.0.0.2 -j VESKORIN --id 6 --dir src --timeout 10\n"
                                 "COMMIT\n"),
                          installed),
            diagnostics{});
  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  for (u32 n = 1; n <= 2; ++n) {
    kernel::packet p(kernel::ipv4_packet(ten(n), ten(99)));
    (void)kernel::filter_packet(input, p.skb());
  }
  const u32 both[] = {ten(1), ten(2)};
  EXPECT_EQ(learned_among(6, both), std::vector<u32>{ten(2)});
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
}

} // namespace
