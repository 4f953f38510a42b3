// The fast path's compiler: which rules it compiles, which it hands on and
// why, and, run against the module, that every packet the compiled table
// decides gets the module's verdict and counts on the module's rules.
#include "fastpath/compile.hpp"
#include "fastpath/ranges.hpp"

#include "frontend/install.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/renewals.hpp"
#include "frontend/session.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fastpath::treatment;
using testbed::ten;

// The lists the evaluation reads: merged ranges by id, as the maps hold them.
std::map<std::uint32_t, std::vector<fp_range>> *current_lists = nullptr;

int list_contains(std::uint32_t id, std::uint32_t addr) {
  const auto found = current_lists->find(id);
  if (found == current_lists->end())
    return -1;
  return fastpath::elements_contain(found->second, addr) ? 1 : 0;
}

// The program renews an address that the module holds as learned.
int learned_in_module(std::uint32_t id, std::uint32_t addr) {
  return learned_among(id, std::span(&addr, 1)).empty() ? 0 : 1;
}

} // namespace

#define FP_LIST_CONTAINS(id, addr) list_contains(id, addr)
#define FP_RENEW(table, id, addr) learned_in_module(id, addr)
#include "fastpath/evaluate.h"

namespace {

rule_set parsed(const std::string &text) {
  std::istringstream in(text);
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  EXPECT_EQ(errors, diagnostics{});
  return rules;
}

struct expected_rule {
  unsigned line;
  treatment what;
  std::string why; // a part of the reason
};

struct compile_case {
  const char *name;
  const char *rules;
  std::vector<expected_rule> expected;
  bool decides = true; // some of the random packets are decided in the table
};

void PrintTo(const compile_case &c, std::ostream *out) {
  *out << c.name;
}

// Line numbers count from "*filter" as line 1.
const compile_case cases[] = {
    {"verdicts_and_list_matches_compile",
     "*filter\n"
     ":INPUT DROP [0:0]\n"
     "-A INPUT -s 10.0.0.8/29 -p tcp -j DROP\n"
     "-A INPUT -m veskorin --src-id 1 ! --dst-id 2 -j ACCEPT\n"
     "-A INPUT ! -p udp\n"
     "COMMIT\n",
     {{3, treatment::compiled, ""}, {4, treatment::compiled, ""}, {5, treatment::compiled, ""}}},
    {"the_learning_target_compiles_and_what_reads_its_list_is_handed_on",
     "*filter\n"
     "-A INPUT -p udp -j VESKORIN --id 7 --dir src --timeout 60\n"
     "-A INPUT -m veskorin --src-id 7 -j DROP\n"
     "-A INPUT -m veskorin --src-id 3 -j DROP\n"
     "COMMIT\n",
     {{2, treatment::compiled, ""},
      {3, treatment::handed_on, "tests list 7, which a VESKORIN target writes"},
      {4, treatment::compiled, ""}},
     false},
    {"a_learning_target_renews_what_the_module_learned_and_goes_on",
     "*filter\n"
     "-A INPUT -p udp -j VESKORIN --id 8 --dir dst --timeout 30\n"
     "-A INPUT -m veskorin --src-id 3 -j DROP\n"
     "-A INPUT -p udp -j ACCEPT\n"
     "COMMIT\n",
     {{2, treatment::compiled, ""}, {3, treatment::compiled, ""}, {4, treatment::compiled, ""}}},
    {"learning_for_two_lengths_of_time_or_for_ever_is_handed_on",
     "*filter\n"
     "-A INPUT -p udp -j VESKORIN --id 5 --dir src --timeout 10\n"
     "-A INPUT -p tcp -j VESKORIN --id 5 --dir dst --timeout 20\n"
     "-A INPUT -p icmp -j VESKORIN --id 6 --dir src --timeout 0\n"
     "-A INPUT -s 10.0.0.4/30 -j VESKORIN --id 9 --dir src --timeout 99999999\n"
     "-A INPUT -j VESKORIN --id 9 --dir src --timeout 21474836\n"
     "-A INPUT -m veskorin --src-id 3 -j DROP\n"
     "COMMIT\n",
     {{2, treatment::handed_on, "renews list 5 for more than one length of time"},
      {3, treatment::handed_on, "renews list 5 for more than one length of time"},
      {4, treatment::handed_on, "learns into list 6 for ever"},
      {5, treatment::compiled, ""},
      {6, treatment::compiled, ""},
      {7, treatment::compiled, ""}},
     false},
    {"jumps_and_returns_compile_and_unjumped_chains_are_not_reached",
     "*filter\n"
     ":seen - [0:0]\n"
     ":never - [0:0]\n"
     "-A INPUT -s 10.0.0.0/30 -j seen\n"
     "-A INPUT -j ACCEPT\n"
     "-A seen -p tcp -j RETURN\n"
     "-A seen -j DROP\n"
     "-A never -j DROP\n"
     "COMMIT\n",
     {{4, treatment::compiled, ""},
      {5, treatment::compiled, ""},
      {6, treatment::compiled, ""},
      {7, treatment::compiled, ""},
      {8, treatment::unreached, ""}}},
    {"a_chain_reached_twice_is_expanded_twice",
     "*filter\n"
     ":both - [0:0]\n"
     "-A INPUT -p tcp -j both\n"
     "-A INPUT -p udp -j both\n"
     "-A both -m veskorin --dst-id 4 -j DROP\n"
     "COMMIT\n",
     {{3, treatment::compiled, ""}, {4, treatment::compiled, ""}, {5, treatment::compiled, ""}}},
    {"port_flag_icmp_and_interface_tests_are_handed_on",
     "*filter\n"
     "-A INPUT -p udp --dport 7777 -j DROP\n"
     "-A INPUT -p tcp --syn -j DROP\n"
     "-A INPUT -p icmp --icmp-type echo-request -j ACCEPT\n"
     "-A INPUT -i lo -j ACCEPT\n"
     "-A INPUT -p udp -m udp -j ACCEPT\n"
     "-A INPUT -p tcp -j DROP\n"
     "COMMIT\n",
     {{2, treatment::handed_on, "a port, TCP flag, ICMP type or interface test"},
      {3, treatment::handed_on, "a port, TCP flag, ICMP type or interface test"},
      {4, treatment::handed_on, "a port, TCP flag, ICMP type or interface test"},
      {5, treatment::handed_on, "a port, TCP flag, ICMP type or interface test"},
      {6, treatment::handed_on, "a port, TCP flag, ICMP type or interface test"},
      {7, treatment::compiled, ""}},
     false},
    {"past_the_entries_the_program_holds_is_handed_on",
     "*filter\n"
     ":c - [0:0]\n"
     "-A INPUT -j c\n-A INPUT -j c\n-A INPUT -j c\n"
     "-A c -s 10.0.0.1\n-A c -s 10.0.0.2\n-A c -s 10.0.0.3\n-A c -s 10.0.0.4\n"
     "-A c -s 10.0.0.5\n-A c -s 10.0.0.6\n-A c -s 10.0.0.7\n-A c -s 10.0.0.8\n"
     "-A c -s 10.0.0.9\n-A c -s 10.0.0.10\n-A c -s 10.0.0.11\n-A c -s 10.0.0.12\n"
     "-A c -s 10.0.0.13\n-A c -s 10.0.0.14\n-A c -s 10.0.0.15\n-A c -s 10.0.0.16\n"
     "-A c -s 10.0.0.17\n-A c -s 10.0.0.18\n-A c -s 10.0.0.19\n-A c -s 10.0.0.20\n"
     "-A c -s 10.0.0.21 -j DROP\n"
     "COMMIT\n",
     {{5, treatment::compiled, ""},
      {24, treatment::compiled, ""},
      {25, treatment::handed_on, "past the 64 entries"},
      {26, treatment::handed_on, "past the 64 entries"}},
     false},
};

class compiler_table : public testing::TestWithParam<compile_case> {};

TEST_P(compiler_table, says_per_rule_what_it_compiles_and_why) {
  const rule_set rules = parsed(GetParam().rules);
  const fastpath::compiled_table out = fastpath::compile(rules, kernel::input_chain, 0x1);
  ASSERT_EQ(out.rules.size(), rules.rules.size());
  for (const expected_rule &want : GetParam().expected) {
    SCOPED_TRACE("line " + std::to_string(want.line));
    const auto found = std::find_if(out.rules.begin(), out.rules.end(),
                                    [&](const auto &r) { return r.line == want.line; });
    ASSERT_NE(found, out.rules.end());
    EXPECT_STREQ(fastpath::treatment_name(found->what), fastpath::treatment_name(want.what));
    if (want.why.empty())
      EXPECT_EQ(found->why, "");
    else
      EXPECT_NE(found->why.find(want.why), std::string::npos) << found->why;
  }
  EXPECT_LE(out.table.count, FP_MAX_ENTRIES);
  for (std::uint32_t i = 0; i < out.table.count; ++i) {
    const fp_entry &e = out.table.entries[i];
    EXPECT_TRUE(e.on_miss > i && (e.action != FP_NEXT || e.on_match > i)) << "entry " << i;
  }
}

// Runs random packets through the module's chain and through the compiled
// table side by side. Where the table decides, the verdict is the
// module's and so are the rules counted.
TEST_P(compiler_table, decides_as_the_module_does) {
  module_session session;
  const rule_set rules = parsed(GetParam().rules);
  std::vector<installed_rule> installed;
  ASSERT_EQ(install_rules("rules", rules, installed), diagnostics{});
  // Lists 1 to 4 and 7 hold overlapping ranges on the small axis.
  session.controller().send(testbed::datagram_of({{VESKORIN_OP_ADD, 1, ten(2), ten(5), 0},
                                                  {VESKORIN_OP_ADD, 1, ten(4), ten(9), 0},
                                                  {VESKORIN_OP_ADD, 2, ten(0), ten(3), 0},
                                                  {VESKORIN_OP_ADD, 3, ten(12), ten(12), 0},
                                                  {VESKORIN_OP_ADD, 4, ten(6), ten(14), 0},
                                                  {VESKORIN_OP_ADD, 7, ten(1), ten(1), 0}}));
  const fastpath::compiled_table out = fastpath::compile(rules, kernel::input_chain, 0x1);
  std::map<std::uint32_t, std::vector<fp_range>> lists;
  for (const list_snapshot &l : snapshot_lists())
    if (std::find(out.lists.begin(), out.lists.end(), l.id) != out.lists.end())
      lists[l.id] = fastpath::list_elements(fastpath::merge_ranges(l.entries));
  current_lists = &lists;

  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  auto counts = [&] {
    std::vector<std::uint64_t> now;
    for (const fastpath::counter_slot &slot : out.counters)
      now.push_back(
          slot.index ? kernel::rule_counters(kernel::filter_table, slot.chain, *slot.index).packets
                     : kernel::policy_counters(kernel::filter_table, slot.chain).packets);
    return now;
  };
  std::mt19937 random(27);
  std::size_t decided = 0;
  for (int n = 0; n < 400; ++n) {
    const fp_packet p{ten(random() % 16), ten(random() % 16),
                      static_cast<__u8>(std::array{1, 6, 17}[random() % 3])};
    SCOPED_TRACE(testing::Message() << "packet " << n << ": " << (p.src & 0xff) << " > "
                                    << (p.dst & 0xff) << " protocol " << int(p.protocol));
    const fp_result fast = fp_evaluate(&out.table, &p);
    const std::vector<std::uint64_t> before = counts();
    kernel::packet packet(kernel::ipv4_packet(p.src, p.dst, p.protocol));
    const unsigned int verdict = kernel::filter_packet(input, packet.skb());
    if (fast.action == FP_QUEUE)
      continue;
    ++decided;
    EXPECT_EQ(verdict, fast.action == FP_ACCEPT ? NF_ACCEPT : NF_DROP);
    std::vector<std::uint64_t> want = before;
    for (std::uint32_t i = 0; i < out.table.count; ++i)
      if ((fast.path >> i & 1) != 0)
        ++want[out.table.entries[i].counter];
    if (fast.policy != 0)
      ++want[out.table.policy_counter];
    EXPECT_EQ(counts(), want);
  }
  EXPECT_EQ(decided > 0, GetParam().decides) << decided << " decided";
  current_lists = nullptr;
  EXPECT_EQ(session.shut_down(), "");
}

INSTANTIATE_TEST_SUITE_P(cases, compiler_table, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Random entries on a small axis and at the top of the address space,
// overlapping, nested and touching: the merged ranges hold exactly the
// addresses that some entry holds.
TEST(list_ranges, hold_what_the_entries_hold) {
  std::mt19937 random(1027);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t base = round % 2 == 0 ? ten(0) : 0xffffffc0u;
    std::vector<entry_snapshot> entries;
    for (std::uint32_t n = random() % 12; n > 0; --n) {
      const auto low = static_cast<std::uint32_t>(base + random() % 64);
      const auto high = static_cast<std::uint32_t>(low + random() % (64 - (low - base)));
      entries.push_back({low, high, false, std::nullopt});
    }
    const std::vector<fp_range> merged = fastpath::merge_ranges(entries);
    for (std::size_t i = 1; i < merged.size(); ++i)
      EXPECT_GT(merged[i].low, merged[i - 1].high + 1) << "merged ranges stay apart";
    const std::vector<fp_range> elements = fastpath::list_elements(merged);
    for (std::uint32_t offset = 0; offset <= 64; ++offset) {
      const std::uint32_t a = base - 1 + offset; // from below the axis to its top
      const bool held = std::any_of(entries.begin(), entries.end(),
                                    [&](const auto &e) { return e.low <= a && a <= e.high; });
      EXPECT_EQ(fastpath::elements_contain(elements, a), held) << a;
    }
  }
}

TEST(list_ranges, memory_is_bounded_by_the_ranges) {
  EXPECT_EQ(fastpath::list_map_bytes(100'000), 802'816u);     // 196 pages
  EXPECT_EQ(fastpath::list_map_bytes(1'000'000), 8'003'584u); // 1954 pages
  // The search's bound covers the largest list the map takes.
  std::vector<fp_range> merged;
  for (std::uint32_t i = 0; i < FP_MAX_RANGES; i += 4097)
    merged.push_back({i * 2, i * 2});
  const std::vector<fp_range> elements = fastpath::list_elements(merged);
  EXPECT_TRUE(fastpath::elements_contain(elements, merged.back().low));
  EXPECT_FALSE(fastpath::elements_contain(elements, merged.back().low + 1));
}

} // namespace
